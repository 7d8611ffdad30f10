/*
 * Feeds command lines to a FlagSet and checks what comes back: the value behind the reference from
 * int64(), the words left over, the error that parse() returns and the text handed to the output
 * callback. Options are defined first, then the line is parsed, and only then are value, words and
 * text read. The parsing rules sit as rows in one table, walked by a single test that builds a new
 * FlagSet for each row, so no state passes between rows. The tests after it look at usage layout,
 * the lifetime of views and references, rejected definitions and the output used without a
 * callback.
 */
#include "flag/flag.hpp"

#include "log/quote.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace fenwarp::flag {
namespace {

// Both ends of the range an option can hold. The table accepts exactly these and rejects one step
// further: 9223372036854775807 parses, 9223372036854775808 is out of range, while the negative
// side reaches one further, to -9223372036854775808.
constexpr std::int64_t maxInt64 = INT64_MAX, minInt64 = INT64_MIN;

// Must agree with the FlagSet that the tests comparing against it build: the name "fenwarp" and
// one option "p" with default 8080 and description "port". Changing any of these there means
// changing this text too.
constexpr std::string_view usageText =
    "Usage of fenwarp:\n"
    "  -p int\n"
    "    \tport (default 8080)\n";

// What a parse writes: nothing; the message line and the usage text; only the usage text.
enum class Out { none, failure, usage };

// One command line and everything its parse must yield. The rows fill the members by position, so
// a new member or another order affects the whole table.
struct Case {
  // The words after the program name, which goes to the FlagSet constructor instead.
  std::vector<std::string> args;
  // The value after the parse, failed or not. In {"-p", "5", "-h"} it is 5, because help ends the
  // parse but keeps what was set before it; 8080 in a failing row means that no value was taken
  // before the error.
  std::int64_t p;
  // The words not consumed. The first plain word or a lone "-" ends the options and stays in the
  // list, while "--" ends them and is dropped. Failures differ as well: an undefined flag is
  // consumed, so "-x", "-p", "2" leaves "-p", "2", but a word with bad syntax such as "---p" is
  // left in place.
  std::vector<std::string> rest;
  // Empty when the parse must succeed. A request for help counts as an error here too, with
  // helpMessage as its text.
  std::optional<std::string> error;
  // Kept apart from the error because that alone does not tell what is printed: help returns an
  // error but writes only the usage text.
  Out out;
};

// Has to stand above the table: globals of one source file that need code to run are initialized
// in the order of their definition, and the help rows copy this string.
const std::string helpMessage(helpRequested);
const std::nullopt_t ok = std::nullopt;

// One row per command line. A failed parse leaves p at its last good value.
// clang-format off
const Case cases[] = {
    {{}, 8080, {}, ok, Out::none},
    {{"-p", "9000"}, 9000, {}, ok, Out::none},
    {{"--p", "9000"}, 9000, {}, ok, Out::none},
    {{"-p=9000"}, 9000, {}, ok, Out::none},
    {{"--p=9000"}, 9000, {}, ok, Out::none},
    {{"-p=0x1f91"}, 8081, {}, ok, Out::none},
    {{"-p", "0X1F91"}, 8081, {}, ok, Out::none},
    {{"-p", "0o17"}, 15, {}, ok, Out::none},
    {{"-p", "0O17"}, 15, {}, ok, Out::none},
    {{"-p", "017"}, 15, {}, ok, Out::none},
    {{"-p", "0_17"}, 15, {}, ok, Out::none},
    {{"-p", "0b101"}, 5, {}, ok, Out::none},
    {{"-p", "0B1_01"}, 5, {}, ok, Out::none},
    {{"-p", "8_080"}, 8080, {}, ok, Out::none},
    {{"-p", "1_2_3"}, 123, {}, ok, Out::none},
    {{"-p", "0x_1f"}, 31, {}, ok, Out::none},
    {{"-p", "0o_17"}, 15, {}, ok, Out::none},
    {{"-p", "0"}, 0, {}, ok, Out::none},
    {{"-p", "00"}, 0, {}, ok, Out::none},
    {{"-p", "+42"}, 42, {}, ok, Out::none},
    {{"-p", "-5"}, -5, {}, ok, Out::none},
    {{"-p=-0x10"}, -16, {}, ok, Out::none},
    {{"-p", "70000"}, 70000, {}, ok, Out::none},
    {{"-p", "9223372036854775807"}, maxInt64, {}, ok, Out::none},
    {{"-p", "-9223372036854775808"}, minInt64, {}, ok, Out::none},
    {{"-p", "-0x8000000000000000"}, minInt64, {}, ok, Out::none},
    {{"-p", "0x7fff_ffff_ffff_ffff"}, maxInt64, {}, ok, Out::none},
    {{"-p", "_1"}, 8080, {}, R"(invalid value "_1" for flag -p: parse error)", Out::failure},
    {{"-p", "1_"}, 8080, {}, R"(invalid value "1_" for flag -p: parse error)", Out::failure},
    {{"-p", "1__0"}, 8080, {}, R"(invalid value "1__0" for flag -p: parse error)", Out::failure},
    {{"-p", "0_"}, 8080, {}, R"(invalid value "0_" for flag -p: parse error)", Out::failure},
    {{"-p", "0x_"}, 8080, {}, R"(invalid value "0x_" for flag -p: parse error)", Out::failure},
    {{"-p", "0x__1"}, 8080, {}, R"(invalid value "0x__1" for flag -p: parse error)", Out::failure},
    {{"-p", "-_1"}, 8080, {}, R"(invalid value "-_1" for flag -p: parse error)", Out::failure},
    {{"-p", "08"}, 8080, {}, R"(invalid value "08" for flag -p: parse error)", Out::failure},
    {{"-p", "0b102"}, 8080, {}, R"(invalid value "0b102" for flag -p: parse error)", Out::failure},
    {{"-p", "0x1g"}, 8080, {}, R"(invalid value "0x1g" for flag -p: parse error)", Out::failure},
    {{"-p", "0x"}, 8080, {}, R"(invalid value "0x" for flag -p: parse error)", Out::failure},
    {{"-p", "0b"}, 8080, {}, R"(invalid value "0b" for flag -p: parse error)", Out::failure},
    {{"-p", "abc"}, 8080, {}, R"(invalid value "abc" for flag -p: parse error)", Out::failure},
    {{"-p", "1.5"}, 8080, {}, R"(invalid value "1.5" for flag -p: parse error)", Out::failure},
    {{"-p", " 1"}, 8080, {}, R"(invalid value " 1" for flag -p: parse error)", Out::failure},
    {{"-p", "-"}, 8080, {}, R"(invalid value "-" for flag -p: parse error)", Out::failure},
    {{"-p", "+"}, 8080, {}, R"(invalid value "+" for flag -p: parse error)", Out::failure},
    {{"-p", "+-1"}, 8080, {}, R"(invalid value "+-1" for flag -p: parse error)", Out::failure},
    {{"-p", "-p"}, 8080, {}, R"(invalid value "-p" for flag -p: parse error)", Out::failure},
    {{"-p="}, 8080, {}, R"(invalid value "" for flag -p: parse error)", Out::failure},
    {{"-p", ""}, 8080, {}, R"(invalid value "" for flag -p: parse error)", Out::failure},
    {{"-p", "9223372036854775808"}, 8080, {}, R"(invalid value "9223372036854775808" for flag -p: value out of range)", Out::failure},
    {{"-p", "-9223372036854775809"}, 8080, {}, R"(invalid value "-9223372036854775809" for flag -p: value out of range)", Out::failure},
    {{"-p", "18446744073709551616"}, 8080, {}, R"(invalid value "18446744073709551616" for flag -p: value out of range)", Out::failure},
    {{"-p", "0x8000000000000000"}, 8080, {}, R"(invalid value "0x8000000000000000" for flag -p: value out of range)", Out::failure},
    // Overflow ends the scan before the bad character or the bad underscore is seen ...
    {{"-p", "99999999999999999999x"}, 8080, {}, R"(invalid value "99999999999999999999x" for flag -p: value out of range)", Out::failure},
    {{"-p", "99999999999999999999_"}, 8080, {}, R"(invalid value "99999999999999999999_" for flag -p: value out of range)", Out::failure},
    // ... but a bad character before the overflow is a parse error.
    {{"-p", "9x9999999999999999999"}, 8080, {}, R"(invalid value "9x9999999999999999999" for flag -p: parse error)", Out::failure},
    // The magnitude overflows only beyond the unsigned 64-bit range: below that, a bad
    // character wins.
    {{"-p", "9223372036854775808x"}, 8080, {}, R"(invalid value "9223372036854775808x" for flag -p: parse error)", Out::failure},
    {{"-p", "1_000000000000000000000"}, 8080, {}, R"(invalid value "1_000000000000000000000" for flag -p: value out of range)", Out::failure},
    {{"-p=1=2"}, 8080, {}, R"(invalid value "1=2" for flag -p: parse error)", Out::failure},
    // The value in the message is quoted: in double quotes, with '"', '\' and the bytes that
    // are not printable escaped.
    {{"-p", "a\"b\\"}, 8080, {}, R"(invalid value "a\"b\\" for flag -p: parse error)", Out::failure},
    {{"-p", "1\n\x01"}, 8080, {}, R"(invalid value "1\n\x01" for flag -p: parse error)", Out::failure},
    {{"-p=\xff\xc3\xa9"}, 8080, {}, "invalid value \"\\xff\xc3\xa9\" for flag -p: parse error", Out::failure},
    {{"-p"}, 8080, {}, "flag needs an argument: -p", Out::failure},
    {{"--p"}, 8080, {}, "flag needs an argument: -p", Out::failure},
    {{"-p", "1", "-p"}, 1, {}, "flag needs an argument: -p", Out::failure},
    {{"-x"}, 8080, {}, "flag provided but not defined: -x", Out::failure},
    {{"-x=1"}, 8080, {}, "flag provided but not defined: -x", Out::failure},
    {{"--x", "5"}, 8080, {"5"}, "flag provided but not defined: -x", Out::failure},
    {{"-P", "5"}, 8080, {"5"}, "flag provided but not defined: -P", Out::failure},
    {{"-port=1"}, 8080, {}, "flag provided but not defined: -port", Out::failure},
    {{"-p", "1", "-x", "-p", "2"}, 1, {"-p", "2"}, "flag provided but not defined: -x", Out::failure},
    {{"---p"}, 8080, {"---p"}, "bad flag syntax: ---p", Out::failure},
    {{"-=1"}, 8080, {"-=1"}, "bad flag syntax: -=1", Out::failure},
    {{"--=1"}, 8080, {"--=1"}, "bad flag syntax: --=1", Out::failure},
    {{"-="}, 8080, {"-="}, "bad flag syntax: -=", Out::failure},
    {{"-"}, 8080, {"-"}, ok, Out::none},
    {{"-", "-p", "5"}, 8080, {"-", "-p", "5"}, ok, Out::none},
    {{"--"}, 8080, {}, ok, Out::none},
    {{"--", "-p", "5"}, 8080, {"-p", "5"}, ok, Out::none},
    {{"--", "--"}, 8080, {"--"}, ok, Out::none},
    {{"-p", "1", "--", "-p", "2"}, 1, {"-p", "2"}, ok, Out::none},
    {{"-p", "1", "-p", "2"}, 2, {}, ok, Out::none},
    {{"-p=1", "--p", "2", "-p", "3"}, 3, {}, ok, Out::none},
    {{"-p", "1", "-p", "abc"}, 1, {}, R"(invalid value "abc" for flag -p: parse error)", Out::failure},
    {{"foo", "-p", "5"}, 8080, {"foo", "-p", "5"}, ok, Out::none},
    {{"-p", "5", "foo", "-p", "6"}, 5, {"foo", "-p", "6"}, ok, Out::none},
    {{"-p", "5", ""}, 5, {""}, ok, Out::none},
    {{"-h"}, 8080, {}, helpMessage, Out::usage},
    {{"--h"}, 8080, {}, helpMessage, Out::usage},
    {{"-help"}, 8080, {}, helpMessage, Out::usage},
    {{"--help"}, 8080, {}, helpMessage, Out::usage},
    {{"-help=1"}, 8080, {}, helpMessage, Out::usage},
    {{"--h=x", "-p", "5"}, 8080, {"-p", "5"}, helpMessage, Out::usage},
    {{"-p", "5", "-h"}, 5, {}, helpMessage, Out::usage},
};
// clang-format on

std::string join(const std::vector<std::string>& words) {
  // Builds the label that names a row in failure messages. Words are quoted one by one, so that
  // {"-p", " 1"} can be told from a line split elsewhere.
  std::string out;
  for (const auto& w : words) {
    // The blank goes between words only, and an empty command line comes out as "[]".
    if (!out.empty()) {
      out += ' ';
    }
    out += log::quote(w);
  }
  return "[" + out + "]";
}

// Runs the rows independently; a failed EXPECT in one row does not keep the later rows from
// running.
TEST(FlagSet, Table) {
  for (const Case& c : cases) {
    // All rows fail on the same source lines, so the trace is what tells which command line was at
    // fault.
    SCOPED_TRACE(join(c.args));
    std::string output;
    // Appends rather than assigns, so the comparison holds whether the text arrives in one call or
    // in several. The callback refers to `output`, which is therefore declared first and outlives
    // the FlagSet.
    FlagSet flags("fenwarp", [&](std::string_view text) { output += text; });
    // Has to stay a reference: parse() stores the new value behind it, and a copy taken here would
    // still read 8080 afterwards.
    const std::int64_t& p = flags.int64("p", 8080, "port");

    const std::optional<std::string> error = flags.parse(c.args);

    EXPECT_EQ(p, c.p);
    const auto rest = flags.args();
    // Copied into a vector because args() returns a view, which is compared here by content.
    EXPECT_EQ(std::vector<std::string>(rest.begin(), rest.end()), c.rest);
    // Compares two optionals: they match when both are empty or both hold the same text, so a row
    // marked `ok` fails on any error.
    EXPECT_EQ(error, c.error);
    switch (c.out) {
      case Out::none:
        EXPECT_EQ(output, "");
        break;
      case Out::failure:
        // Guards the dereference below. Being an ASSERT, it leaves the whole test, so the rows
        // after a badly written one are not run.
        ASSERT_TRUE(c.error);
        // The message gets a line of its own before the usage text, and it is the same string that
        // parse() returned.
        EXPECT_EQ(output, *c.error + "\n" + std::string(usageText));
        break;
      // The help message is returned but must not show up in the output.
      case Out::usage:
        EXPECT_EQ(output, usageText);
        break;
    }
  }
}

// Spells the output out in full instead of composing it from the returned error and usageText. It
// also shows that the name appears as given: "./fenwarp" keeps its "./".
TEST(FlagSet, FailureOutputExactly) {
  std::string output;
  FlagSet flags("./fenwarp", [&](std::string_view text) { output += text; });
  flags.int64("p", 8080, "port");
  const std::vector<std::string> args = {"-p", "abc"};
  EXPECT_EQ(flags.parse(args), R"(invalid value "abc" for flag -p: parse error)");
  EXPECT_EQ(output,
            "invalid value \"abc\" for flag -p: parse error\n"
            "Usage of ./fenwarp:\n"
            "  -p int\n"
            "    \tport (default 8080)\n");
}

// args() points into the caller's vector, so that vector has to outlive any use of the result. For
// this reason the words are a named variable and not a temporary.
TEST(FlagSet, ArgsViewTheGivenWords) {
  FlagSet flags("fenwarp", [](std::string_view) {});
  flags.int64("p", 8080, "port");
  const std::vector<std::string> args = {"-p", "1", "rest"};
  EXPECT_EQ(flags.parse(args), std::nullopt);
  // Stops the test if the view has another size, before its start address is compared.
  ASSERT_EQ(flags.args().size(), 1u);
  // Compares addresses, since a copy of "rest" would have equal text and go unnoticed. Index 2 is
  // the first word after "-p" and its value "1".
  EXPECT_EQ(flags.args().data(), &args[2]);
}

// The options are defined as zeta, p, alpha, n and listed as alpha, n, p, zeta. zeta has the
// default 0 and so gets no "(default ...)" part.
TEST(FlagSet, UsageListsOptionsSortedAndOmitsZeroDefault) {
  FlagSet flags("prog", [](std::string_view) {});
  flags.int64("zeta", 0, "last one");
  flags.int64("p", 8080, "port");
  // A line break in the description is followed by the same indentation as the first line, and the
  // default goes after the last line.
  flags.int64("alpha", -1, "first one\nsecond line");
  // The word in backquotes replaces "int" as the name of the value, and the description is printed
  // without the backquotes.
  flags.int64("n", 3, "how `many` times");
  EXPECT_EQ(flags.usage(),
            "Usage of prog:\n"
            "  -alpha int\n"
            "    \tfirst one\n"
            "    \tsecond line (default -1)\n"
            "  -n many\n"
            "    \thow many times (default 3)\n"
            "  -p int\n"
            "    \tport (default 8080)\n"
            "  -zeta int\n"
            "    \tlast one\n");
}

// With an empty name the heading shrinks to "Usage:", without a dangling " of ".
TEST(FlagSet, UsageWithoutName) {
  FlagSet flags("", [](std::string_view) {});
  flags.int64("p", 8080, "port");
  EXPECT_EQ(flags.usage(), "Usage:\n  -p int\n    \tport (default 8080)\n");
}

// Each reference must receive its own option's value, though the command line names them in the
// opposite order and mixes the "=" form with a separate value word.
TEST(FlagSet, SeveralOptions) {
  FlagSet flags("prog", [](std::string_view) {});
  const std::int64_t& a = flags.int64("a", 1, "");
  const std::int64_t& b = flags.int64("b", 2, "");
  const std::vector<std::string> args = {"-b=20", "--a", "10", "x"};
  EXPECT_EQ(flags.parse(args), std::nullopt);
  EXPECT_EQ(a, 10);
  EXPECT_EQ(b, 20);
  EXPECT_EQ(flags.args().size(), 1u);
}

// Help is only the fallback for an undefined "h". Once defined, "-h" takes the next word as its
// value, where the table's "-h" rows end with helpMessage.
TEST(FlagSet, DefinedHelpIsAnOrdinaryOption) {
  std::string output;
  FlagSet flags("prog", [&](std::string_view text) { output += text; });
  const std::int64_t& h = flags.int64("h", 0, "");
  const std::vector<std::string> args = {"-h", "7"};
  EXPECT_EQ(flags.parse(args), std::nullopt);
  EXPECT_EQ(h, 7);
  EXPECT_EQ(output, "");
}

// Callers keep the reference from int64() while they define further options, so adding options
// must not move the values already handed out. The parse comes after the additions: p reads 9000
// only if it still refers to the value that parse() sets.
TEST(FlagSet, ReferencesStayValidAsOptionsAreAdded) {
  FlagSet flags("prog", [](std::string_view) {});
  const std::int64_t& p = flags.int64("p", 8080, "port");
  const std::int64_t* address = &p;
  // The names run from "o0" to "o999", so none repeats or equals "p", which would throw.
  for (int i = 0; i < 1000; ++i) {
    std::string name = "o";  // (not "o" + ...: GCC 12 warns falsely with -Wrestrict)
    name += std::to_string(i);
    flags.int64(name, i, "");
  }
  const std::vector<std::string> args = {"-p", "9000"};
  EXPECT_EQ(flags.parse(args), std::nullopt);
  EXPECT_EQ(&p, address);
  EXPECT_EQ(p, 9000);
}

// Rejects names that a command line could not select: "--q" is read as option "q", "-a=b" as
// option "a" with value "b", and "-=1" is bad syntax.
TEST(FlagSet, BadDefinitionsThrow) {
  FlagSet flags("prog", [](std::string_view) {});
  flags.int64("p", 8080, "port");
  // A second definition is refused even with another default and description.
  EXPECT_THROW(flags.int64("p", 1, ""), std::invalid_argument);
  EXPECT_THROW(flags.int64("", 1, ""), std::invalid_argument);
  EXPECT_THROW(flags.int64("-q", 1, ""), std::invalid_argument);
  EXPECT_THROW(flags.int64("a=b", 1, ""), std::invalid_argument);
}

// Swaps the process's standard error for a pipe while a FlagSet without a callback reports a
// failure, then reads the pipe. Nothing reads it during the parse, which works because the short
// message and usage text fit in the pipe's buffer.
TEST(FlagSet, DefaultOutputIsStandardError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps the real standard error so that it can be put back. No ASSERT stands between the swap
  // and the restore, as an early return there would leave later tests writing into the pipe.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);

  FlagSet flags("fenwarp");
  flags.int64("p", 8080, "port");
  const std::vector<std::string> args = {"-x"};
  // Only stored here and checked once standard error is restored.
  const auto error = flags.parse(args);

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char buffer[256];
  // Reads until end of file, which comes only when no write end is open: fds[1] was closed after
  // being duplicated, and restoring standard error closed the duplicate. With either still open,
  // read() would block.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);

  EXPECT_EQ(error, "flag provided but not defined: -x");
  EXPECT_EQ(text, "flag provided but not defined: -x\n" + std::string(usageText));
}

}  // namespace
}  // namespace fenwarp::flag
