#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace fenwarp::http {

// What the server calls for every request that it does not answer itself. Calls for
// different connections run concurrently on several threads.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

}  // namespace fenwarp::http
