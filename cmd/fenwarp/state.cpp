#include <any>
#include <string>

#include "handler.hpp"
#include "http/response_writer.hpp"

namespace fenwarp {

fenwarp::Session S::Session(const http::Context& ctx) const {
  const std::any* value = ctx.value("session");
  if (value == nullptr) {
    return {};
  }
  const auto* session = std::any_cast<fenwarp::Session>(value);
  return session != nullptr ? *session : fenwarp::Session{};
}

http::Error S::serveV1(http::ResponseWriter& w, http::Request& r) {
  std::string expected = "PUT/v1/state/" + Session(r.context).ID + "/party";
  std::string call(r.method);
  call += r.path;
  if (call != expected) {
    http::writeError(w, "404 page not found", 404);
  }
  // The one call of the API is answered by the layer's empty 200.
  return {};
}

}  // namespace fenwarp
