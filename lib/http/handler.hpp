#pragma once

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace fenwarp::http {

// What the server calls for every request that it does not answer itself. Calls for
// different connections run concurrently on several threads. The call decides the reply and
// returns: the layer sends what was written once it has returned. Nothing of `r` (its views,
// headers and context) outlives the call: what the handler or a successor keeps, it copies.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

}  // namespace fenwarp::http
