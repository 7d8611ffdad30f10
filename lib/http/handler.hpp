#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/error.hpp"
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

// An awaitable that completes at once with `err`: lets a plain function that routes to
// coroutines return what it decided without a coroutine frame of its own.
inline boost::asio::awaitable<Error> ready(Error err) {
  co_return err;
}

}  // namespace fenwarp::http
