/*
 * Parses command-line words into signed 64-bit options and builds the usage text. Options are
 * registered first through int64, which hands out a reference to the stored value; parse later
 * writes to that same entry, so the caller sees the result without asking for it. Each value goes
 * through parseInt64, which strips the sign and leaves base, digits and underscores to
 * parseUnsigned. Errors end in fail, which prints the message and usage through write and returns
 * the message. Words that parse does not consume stay in rest_.
 */
#include "flag/flag.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "log/log.hpp"
#include "log/quote.hpp"

namespace fenwarp::flag {
namespace {

enum class ParseError { none, syntax, range };

// Sets the bit that separates upper from lower case. Only ASCII letters land in a..z, so callers
// can range-check the result directly.
char lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

// Whether the underscores in the unsigned literal `s` (base prefix included) each stand
// between two digits or between the base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // The last character class seen: '^' start, '0' digit or base prefix, '_' underscore, '!'
  // anything else.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_1" pass while "_1" fails.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

// Parses the unsigned part of an integer literal, its base given by its prefix (0x, 0o, 0b,
// a leading 0, else decimal). On a range error `out` is the largest uint64.
ParseError parseUnsigned(std::string_view s, std::uint64_t& out) {
  out = 0;
  if (s.empty()) {
    return ParseError::syntax;
  }
  const std::string_view literal = s;
  unsigned base = 10;
  // A prefix needs a digit after it, so a bare "0x" falls to the octal branch, where 'x' is a
  // syntax error. "010" is 8, and "0" leaves no digits and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();
  // The smallest n for which n * base overflows; for base 10 it is 1844674407370955162.
  const std::uint64_t cutoff = maxValue / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned digit;
    if (c == '_') {
      // Only noted here; placement is judged after the loop, so an overflow is reported before a
      // misplaced underscore.
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return ParseError::syntax;
    }
    if (digit >= base) {
      return ParseError::syntax;
    }
    // Overflow ends the scan at once, whatever follows.
    if (n >= cutoff) {
      out = maxValue;
      return ParseError::range;
    }
    n *= base;
    const std::uint64_t next = n + digit;
    // The product fits, but adding the digit may still wrap: for 18446744073709551616, n is
    // 18446744073709551610 and adding 6 gives 0.
    if (next < n) {
      out = maxValue;
      return ParseError::range;
    }
    n = next;
  }
  // Needs the literal with its prefix, which has already been removed from `s`.
  if (underscores && !underscoreOK(literal)) {
    return ParseError::syntax;
  }
  out = n;
  return ParseError::none;
}

// Parses an integer literal with an optional sign into the signed 64-bit range.
ParseError parseInt64(std::string_view s, std::int64_t& out) {
  out = 0;
  if (s.empty()) {
    return ParseError::syntax;
  }
  // At most one sign is removed; a second one, as in "+-5", reaches parseUnsigned and is a syntax
  // error, as is a sign alone.
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  std::uint64_t magnitude;
  if (const ParseError error = parseUnsigned(s, magnitude); error != ParseError::none) {
    return error;
  }
  constexpr std::uint64_t magnitudeLimit = std::uint64_t{1} << 63;
  // The negative side reaches one further: -9223372036854775808 is accepted, the same digits
  // without the minus are out of range.
  if (magnitude > magnitudeLimit || (!negative && magnitude == magnitudeLimit)) {
    return ParseError::range;
  }
  // -2^63 has no positive counterpart: negate in unsigned arithmetic.
  out = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return ParseError::none;
}

// The usage text with its back-quoted name, if any: "a `file`" shows the type word "file"
// and the text "a file".
std::pair<std::string, std::string> unquoteUsage(const std::string& usage) {
  const auto open = usage.find('`');
  if (open != std::string::npos) {
    const auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      // An empty pair of back quotes gives an empty name, and usage then shows no type word. An
      // unpaired quote stays in the text, with type "int".
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {"int", usage};
}

}  // namespace

FlagSet::FlagSet(std::string name, Output output)
    : name_(std::move(name)), output_(std::move(output)) {}

const std::int64_t& FlagSet::int64(std::string name, std::int64_t value, std::string usage) {
  // parse strips up to two hyphens and splits at the first '=', so an option with such a name
  // could never be matched.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::invalid_argument("flag: bad flag name: " + log::quote(name));
  }
  if (options_.contains(name)) {
    throw std::invalid_argument(name_ + " flag redefined: " + name);
  }
  // The value is stored twice: parse changes one copy, and the other keeps the default for the
  // usage text.
  auto [it, inserted] = options_.emplace(std::move(name), Option{std::move(usage), value, value});
  return it->second.value;
}

std::string FlagSet::usage() const {
  std::string text = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, option] : options_) {
    const auto [type, usage] = unquoteUsage(option.usage);
    text += "  -" + name;
    if (!type.empty()) {
      text += ' ';
      text += type;
    }
    // Continuation lines of the usage text keep the indentation.
    text += "\n    \t";
    for (const char c : usage) {
      text += c;
      if (c == '\n') {
        text += "    \t";
      }
    }
    // A default of zero is left out of the text.
    if (option.defaultValue != 0) {
      text += " (default " + std::to_string(option.defaultValue) + ")";
    }
    text += '\n';
  }
  return text;
}

void FlagSet::write(std::string_view text) const {
  if (output_) {
    output_(text);
  } else {
    log::writeStderr(text);
  }
}

// The printed message gets a newline and the usage after it; the returned one has neither.
std::string FlagSet::fail(std::string message) const {
  write(message + "\n");
  write(usage());
  return message;
}

// Returns nullopt on success, helpRequested after printing help, or the failure message. Values
// set before a failure stay set, and a repeated option keeps its last value. rest_ is a view of
// `args`, so the words must outlive its use.
std::optional<std::string> FlagSet::parse(std::span<const std::string> args) {
  rest_ = args;
  while (!rest_.empty()) {
    const std::string_view word = rest_.front();
    // An empty word, a lone "-" or a word without a hyphen ends the options and stays in rest_.
    if (word.size() < 2 || word[0] != '-') {
      return std::nullopt;
    }
    std::size_t hyphens = 1;
    if (word[1] == '-') {
      if (word.size() == 2) {
        // "--" ends the options.
        rest_ = rest_.subspan(1);
        return std::nullopt;
      }
      hyphens = 2;
    }
    std::string_view name = word.substr(hyphens);
    // Rejects words such as "---p" and "-=5" before they are dropped, so the bad word is still
    // first in rest_.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(word));
    }
    rest_ = rest_.subspan(1);

    std::optional<std::string_view> value;
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      // The value is cut out before `name` is shortened. "-p=" gives an empty value, which is a
      // syntax error and does not take the next word.
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const auto it = options_.find(name);
    if (it == options_.end()) {
      // Reached only when no option of that name is registered, so a program may define its own
      // "h" or "help".
      if (name == "h" || name == "help") {
        write(usage());
        return std::string(helpRequested);
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (rest_.empty()) {
        return fail("flag needs an argument: -" + std::string(name));
      }
      // The next word is taken whatever it looks like, so "-p -5" sets -5.
      value = rest_.front();
      rest_ = rest_.subspan(1);
    }
    std::int64_t parsed;
    // The entry is assigned only on success, so a bad value leaves the previous one in place.
    switch (parseInt64(*value, parsed)) {
      case ParseError::none:
        it->second.value = parsed;
        break;
      case ParseError::syntax:
        return fail("invalid value " + log::quote(*value) + " for flag -" + std::string(name) +
                    ": parse error");
      case ParseError::range:
        return fail("invalid value " + log::quote(*value) + " for flag -" + std::string(name) +
                    ": value out of range");
    }
  }
  return std::nullopt;
}

}  // namespace fenwarp::flag
