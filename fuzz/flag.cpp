// The option parser. The input is the list of command-line words, separated by NUL bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "flag/flag.hpp"

namespace {

using fenwarp::fuzz::check;

struct Parsed {
  std::optional<std::string> error;
  std::int64_t port;
  std::string output;
};

// The set and its stored option die when this function returns, so the result carries copies: the
// error, the captured output and the port.
Parsed parse(const std::vector<std::string>& args) {
  Parsed parsed;
  fenwarp::flag::FlagSet set("fenwarp", [&](std::string_view s) { parsed.output.append(s); });
  // This reference reaches into the set's own entry, so after the parse it shows the new value, or
  // still 8080 if no -p was accepted.
  const std::int64_t& port = set.int64("p", 8080, "port");
  try {
    parsed.error = set.parse(args);
  } catch (...) {
    check(false, "the parser never throws");
  }
  parsed.port = port;
  if (parsed.error) {
    // Usage prints defaults rather than current values, so calling it after the parse gives the
    // text that was printed during it.
    if (*parsed.error == fenwarp::flag::helpRequested) {
      check(parsed.output == set.usage(), "help prints the usage text alone");
    } else {
      check(parsed.output == *parsed.error + "\n" + set.usage(),
            "a failure prints its message line and the usage text");
    }
  } else {
    check(parsed.output.empty(), "a successful parse prints nothing");
  }
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    // Two NULs in a row give an empty word, but a trailing NUL adds none: "a\0\0b\0" becomes "a",
    // "" and "b".
    const std::size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    input = end == std::string_view::npos ? "" : input.substr(end + 1);
  }
  const Parsed parsed = parse(args);
  if (parsed.error) {
    return 0;
  }
  // The value, written in decimal, reads back as the same value.
  const std::string decimal = std::to_string(parsed.port);
  // Covers both ways to pass a value. With -5 the first form is "-p" "-5", which works because the
  // parser takes the next word even if it starts with a hyphen.
  for (const std::vector<std::string>& again :
       {std::vector<std::string>{"-p", decimal}, std::vector<std::string>{"--p=" + decimal}}) {
    const Parsed reparsed = parse(again);
    check(!reparsed.error && reparsed.port == parsed.port, "a value round-trips in decimal");
  }
  return 0;
}
