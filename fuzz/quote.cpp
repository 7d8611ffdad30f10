// The quoting of outside text for messages and log lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "log/quote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fenwarp::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The input may hold any bytes, including malformed UTF-8 and controls, yet the result must be
  // clean text on one line.
  const std::string quoted = fenwarp::log::quote(text);
  check(fenwarp::fuzz::validUtf8(quoted), "quote gives valid UTF-8");
  check(fenwarp::fuzz::noControlBytes(quoted), "quote gives no control byte");
  // The size test comes first because front() needs a non-empty string, and it stops a lone quote
  // from counting as both ends.
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
        "quote gives text in double quotes");

  const std::string escaped = fenwarp::log::escapeControls(text);
  check(fenwarp::fuzz::validUtf8(escaped), "escapeControls gives valid UTF-8");
  check(fenwarp::fuzz::noControlBytes(escaped), "escapeControls gives no control byte");
  return 0;
}
