#include "websocket/accept.hpp"

#include "websocket/handshake.hpp"

namespace fenwarp::websocket {

boost::asio::awaitable<Accepted> accept(http::ResponseWriter& w, const http::Request& r) {
  if (std::optional<Refusal> refusal = checkHandshake(r)) {
    for (const auto& [name, value] : refusal->headers) {
      w.setHeader(name, value);
    }
    http::writeError(w, refusal->message, refusal->status);
    co_return Accepted{std::nullopt,
                       http::Error(refusal->message).wrap("failed to accept WebSocket connection")};
  }
  w.setHeader("Upgrade", "websocket");
  w.setHeader("Connection", "Upgrade");
  w.setHeader("Sec-WebSocket-Accept", acceptKey(r.header("Sec-WebSocket-Key").value_or("")));
  w.writeHeader(101);
  // Awaited into a named local: a temporary operand of co_await inside the aggregate below
  // is destroyed too early by g++ 12, closing the socket.
  http::ResponseWriter::Socket socket = co_await w.hijack();
  Accepted accepted;
  accepted.conn.emplace(std::move(socket));
  co_return accepted;
}

}  // namespace fenwarp::websocket
