#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/chars.hpp"
#include "http/context.hpp"

namespace fenwarp::http {

// One header line as received: its name as the client spelled it and its value without the
// surrounding blanks.
struct Field {
  std::string_view name;
  std::string_view value;
};

// A parsed request head, as the HTTP layer hands it to the handler. The views point into the
// connection's read buffer and the worker's scratch space, and stay valid until the handler
// returns; nothing of the request outlives that call but what the handler copies out of it.
// So a request is neither copied nor moved, and its context (counted without atomics) stays on
// the connection's worker.
struct Request {
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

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
