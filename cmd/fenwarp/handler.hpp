#pragma once

#include <string>
#include <string_view>

#include "http/context.hpp"
#include "http/error.hpp"
#include "http/handler.hpp"

namespace fenwarp {

// The caller's session: the value of its "uuid" cookie.
struct Session {
  std::string ID;
};

// The request handler: routes every request, gates the API on a session and reports what
// fails. It holds no state, so one instance serves all connections at once.
class S : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // The session stored in `ctx`, or an empty one when it holds none or a value of another
  // type. The reference lives as long as `ctx`.
  const fenwarp::Session& Session(const http::Context& ctx) const;

 private:
  http::Error serveHTTP(http::ResponseWriter& w, http::Request& r);
  http::Error serveStatic(http::ResponseWriter& w, http::Request& r);
  http::Error serveAPI(http::ResponseWriter& w, http::Request& r);
  http::Error injectContext(http::ResponseWriter& w, http::Request& r);
  http::Error serveWS(http::ResponseWriter& w, http::Request& r);
  http::Error serveV1(http::ResponseWriter& w, http::Request& r);
};

// Reports a handler's error: logs it with the request path, and replies with it as a 500.
void reportError(http::ResponseWriter& w, std::string_view path, const http::Error& err);

// Whether the request path belongs to the state API: it begins with "/v1/".
bool isV1(const http::Request& r);
// Whether the request path belongs to the event feed: it is "/ws" or begins with "/ws/".
bool isWS(const http::Request& r);

}  // namespace fenwarp
