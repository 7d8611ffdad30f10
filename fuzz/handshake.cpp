// The checks of a WebSocket opening handshake. The input's lines are the method, the
// protocol text and then header lines "name: value".

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "websocket/handshake.hpp"

namespace {

using fenwarp::fuzz::check;

// Strips spaces and tabs from both ends and returns a view into `s`, so the result lives no longer
// than the bytes behind it.
std::string_view trimBlanks(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t");
  // An all-blank or empty text must stop here, since substr throws when its start is npos.
  if (first == std::string_view::npos) {
    return {};
  }
  // For " ab " the first kept index is 1 and the last is 2, which gives a length of 2.
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Splits off the first line of `rest`.
std::string_view nextLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  // Without a newline the line was all of `rest`, so `rest` becomes empty and the caller's loop
  // ends.
  rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  fenwarp::http::Request request;
  request.method = nextLine(rest);
  request.proto = nextLine(rest);
  // Any text other than "HTTP/1.0", even an empty one, is paired with version 11, so the two
  // fields may disagree.
  request.version = request.proto == "HTTP/1.0" ? 10 : 11;
  request.target = request.path = "/ws";
  while (!rest.empty()) {
    const std::string_view line = nextLine(rest);
    const std::size_t colon = line.find(':');
    // A line without a colon still becomes a header, with the whole line as its name and an empty
    // value.
    const std::string_view name = line.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view{} : trimBlanks(line.substr(colon + 1));
    request.headers.push_back({name, value});
    if (fenwarp::http::equalFold(name, "host")) {
      // With several Host lines the last one wins here, while all of them stay in the header list.
      request.host = value;
    }
  }

  const auto refusal = fenwarp::websocket::checkHandshake(request);
  if (!refusal) {
    return 0;
  }
  const unsigned s = refusal->status;
  check(s == 400 || s == 403 || s == 405 || s == 426, "a refusal is 400, 403, 405 or 426");
  check(fenwarp::fuzz::validUtf8(refusal->message), "a refusal's message is valid UTF-8");
  check(fenwarp::fuzz::noControlBytes(refusal->message), "a refusal's message has no control byte");
  for (const auto& [name, value] : refusal->headers) {
    check(fenwarp::fuzz::noControlBytes(name) && fenwarp::fuzz::noControlBytes(value),
          "a refusal's headers have no control byte");
  }
  return 0;
}
