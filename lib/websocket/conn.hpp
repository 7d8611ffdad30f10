#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/error.hpp"
#include "http/socket.hpp"
#include "websocket/frame.hpp"

namespace fenwarp::websocket {

// A server-side WebSocket connection that only sends. Nothing is ever read from it: pings and
// close frames from the client stay unanswered.
class Conn {
 public:
  explicit Conn(http::Socket socket);

  // Sends `frame`, flushed at once: one write while the socket has room for it, and only
  // then a wait for the client to read.
  boost::asio::awaitable<http::Error> send(const TextFrame& frame);

  // Closes the TCP connection at once, without a close frame.
  void close();

  // The executor of the connection's worker, for its timers.
  http::Executor executor() { return socket_.get_executor(); }

 private:
  http::Socket socket_;
};

}  // namespace fenwarp::websocket
