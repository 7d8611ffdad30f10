#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include "http/socket.hpp"

#include "http/context.hpp"
#include "http/error.hpp"

namespace fenwarp::websocket {

// A server-side WebSocket connection that only sends. Nothing is ever read from it: pings and
// close frames from the client stay unanswered.
class Conn {
 public:
  explicit Conn(http::Socket socket) : socket_(std::move(socket)) {}

  // Sends `text` as one text message, unless `ctx` has ended. The frame goes out in a single
  // write, flushed at once.
  boost::asio::awaitable<http::Error> send(const http::Context& ctx, std::string_view text);

  // Closes the TCP connection at once, without a close frame.
  void close();

  // The executor of the connection's worker, for its timers.
  http::Executor executor() { return socket_.get_executor(); }

 private:
  http::Socket socket_;
};

}  // namespace fenwarp::websocket
