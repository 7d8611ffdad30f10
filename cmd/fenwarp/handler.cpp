#include "handler.hpp"

#include <string>

#include "http/response_writer.hpp"
#include "log/log.hpp"
#include "log/quote.hpp"

namespace fenwarp {

// A bare "/v1" doesn't match and goes to serveStatic, whereas a bare "/ws" is accepted below.
bool isV1(const http::Request& r) {
  return r.path.starts_with("/v1/");
}

bool isWS(const http::Request& r) {
  return r.path == "/ws" || r.path.starts_with("/ws/");
}

void S::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (http::Error err = serveHTTP(w, r)) {
    reportError(w, r.path, err);
  }
}

void reportError(http::ResponseWriter& w, std::string_view path, const http::Error& err) {
  // The path comes from the client: its control bytes are escaped to keep the line one line.
  std::string line = log::escapeControls(path);
  line += " // ";
  line += err.message();
  log::print(line);
  http::writeError(w, err.message(), 500);
}

http::Error S::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  if (isV1(r) || isWS(r)) {
    return serveAPI(w, r);
  }
  return serveStatic(w, r);
}

http::Error S::serveStatic(http::ResponseWriter&, http::Request&) {
  // Reached from the workers, which may still run as the process exits: safe, as the process
  // ends with _exit and runs no static destructor.
  static const http::Error notImplemented("not impl static");
  return notImplemented;
}

}  // namespace fenwarp
