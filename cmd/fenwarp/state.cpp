#include <string_view>

#include "handler.hpp"
#include "http/response_writer.hpp"

namespace fenwarp {

namespace {

// Whether the request is the one call the API offers: "PUT/v1/state/" + ID + "/party" as
// method and path joined. A method is a token (no "/") and every path here begins with "/v1/",
// so that is exactly the method PUT on the path "/v1/state/" + ID + "/party".
bool isOwnPartyCall(const http::Request& r, std::string_view id) {
  constexpr std::string_view prefix = "/v1/state/";
  constexpr std::string_view suffix = "/party";
  const std::string_view path = r.path;
  return r.method == "PUT" && path.size() == prefix.size() + id.size() + suffix.size() &&
         path.starts_with(prefix) && path.ends_with(suffix) &&
         path.substr(prefix.size(), id.size()) == id;
}

}  // namespace

const fenwarp::Session& S::Session(const http::Context& ctx) const {
  // Reached from the workers, which may still run as the process exits: safe, as the process
  // ends with _exit and runs no static destructor.
  static const fenwarp::Session none;
  const auto* session = ctx.value<fenwarp::Session>("session");
  return session != nullptr ? *session : none;
}

http::Error S::serveV1(http::ResponseWriter& w, http::Request& r) {
  if (!isOwnPartyCall(r, Session(r.context).ID)) {
    http::writeError(w, "404 page not found", 404);
  }
  // The one call of the API is answered by the layer's empty 200.
  return {};
}

}  // namespace fenwarp
