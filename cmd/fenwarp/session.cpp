#include <optional>
#include <string_view>

#include "handler.hpp"
#include "http/cookie.hpp"
#include "http/redirect.hpp"

namespace fenwarp {
namespace {

// The gate's outcome for a request without a usable session; recognised by identity.
const http::Error& noSession() {
  // Reached from the workers, which may still run as the process exits: safe, as the process
  // ends with _exit and runs no static destructor.
  static const http::Error err("no session");
  return err;
}

}  // namespace

http::Error S::injectContext(http::ResponseWriter&, http::Request& r) {
  std::optional<std::string_view> uuid = http::firstCookie(r, "uuid");
  if (!uuid || uuid->empty()) {
    return noSession();
  }
  r.context = r.context.withValue("session", fenwarp::Session{std::string(*uuid)});
  return {};
}

http::Error S::serveAPI(http::ResponseWriter& w, http::Request& r) {
  const http::Error err = injectContext(w, r);
  // Has to come before the general check, which would turn a missing session into a 500.
  if (err.is(noSession())) {
    http::redirect(w, r, "/", 303);
    return {};
  }
  if (err) {
    return err;
  }
  if (isWS(r)) {
    return serveWS(w, r);
  }
  return serveV1(w, r);
}

}  // namespace fenwarp
