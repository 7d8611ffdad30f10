#include "websocket/accept.hpp"

#include "websocket/handshake.hpp"

namespace fenwarp::websocket {

http::Error accept(http::ResponseWriter& w, const http::Request& r, http::Successor next) {
  if (std::optional<Refusal> refusal = checkHandshake(r)) {
    for (const auto& [name, value] : refusal->headers) {
      w.setHeader(name, value);
    }
    http::writeError(w, refusal->message, refusal->status);
    return http::Error(refusal->message).wrap("failed to accept WebSocket connection");
  }
  w.setHeader("Upgrade", "websocket");
  w.setHeader("Connection", "Upgrade");
  w.setHeader("Sec-WebSocket-Accept", acceptKey(r.header("Sec-WebSocket-Key").value_or("")));
  w.writeHeader(101);
  w.handOver(std::move(next));
  return {};
}

}  // namespace fenwarp::websocket
