#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"

namespace fenwarp::http {

// True when `a` and `b` are equal ignoring the case of ASCII letters.
inline bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](unsigned char x, unsigned char y) { return lower(x) == lower(y); });
}

// Whether `c` may stand in a token (a header name, a cookie name, a method): letters, digits
// and "!#$%&'*+-.^_`|~".
inline bool isTokenChar(unsigned char c) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether `s` is a non-empty token.
inline bool isToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return isTokenChar(c); });
}

// One header line as received: its name as the client spelled it and its value without the
// surrounding blanks.
struct Field {
  std::string_view name;
  std::string_view value;
};

// A parsed request head, as the HTTP layer hands it to the handler. The views point into the
// connection's read buffer and stay valid until the handler returns.
struct Request {
  std::string_view method;  // case-sensitive, as sent
  std::string_view proto;   // the protocol text of the request line, e.g. "HTTP/1.1"
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string_view target;  // the request target as sent
  std::string_view path;    // the percent-decoded path, without the query
  std::string_view host;    // the host of an absolute target, else the "Host" header
  std::vector<Field> headers;
  Context context;

  // The first value of header `name`, or nothing when there is no such line.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const Field& f : headers) {
      if (equalFold(f.name, name)) {
        return f.value;
      }
    }
    return std::nullopt;
  }

  // How many lines carry header `name`.
  std::size_t headerCount(std::string_view name) const {
    return std::count_if(headers.begin(), headers.end(),
                         [&](const Field& f) { return equalFold(f.name, name); });
  }

  // Calls `visit(value)` for every line of header `name`, in order.
  template <typename Visit>
  void forEachValue(std::string_view name, Visit&& visit) const {
    for (const Field& f : headers) {
      if (equalFold(f.name, name)) {
        visit(f.value);
      }
    }
  }
};

}  // namespace fenwarp::http
