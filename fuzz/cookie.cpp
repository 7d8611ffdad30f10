// Cookie parsing. The first line of the input is the cookie name looked for; each further
// line is the value of one "Cookie" header.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "http/cookie.hpp"

namespace {

using fenwarp::fuzz::check;
using fenwarp::fuzz::within;

// A byte a cookie value may carry.
bool allowedValueByte(unsigned char c) {
  return c >= 0x20 && c <= 0x7E && c != '"' && c != ';' && c != '\\';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view name = input.substr(0, newline);
  fenwarp::http::Request request;
  for (std::string_view rest = newline == std::string_view::npos ? "" : input.substr(newline + 1);
       !rest.empty();) {
    const std::size_t end = rest.find('\n');
    request.headers.push_back({"Cookie", rest.substr(0, end)});
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }

  for (std::string_view value : fenwarp::http::cookies(request, name)) {
    for (unsigned char c : value) {
      check(allowedValueByte(c), "an accepted cookie value holds only allowed bytes");
    }
    bool inside = false;
    for (const auto& f : request.headers) {
      inside = inside || within(value, f.value);
    }
    check(inside, "a cookie value points into a Cookie line");
  }
  return 0;
}
