#pragma once

#include <string_view>

#include <boost/asio/write.hpp>

#include "http/error.hpp"
#include "http/upgraded.hpp"
#include "websocket/frame.hpp"

namespace fenwarp::websocket {

// A server-side WebSocket connection that only sends. Nothing is ever read from it: pings and
// close frames from the client stay unanswered.
class Conn {
 public:
  explicit Conn(http::Upgraded connection);

  // Sends `frame`, flushed at once, then calls `done` with the send's error, or none. The rule
  // is one write that the socket takes whole, and `done` runs before send() returns; only a
  // client that reads slower than it is sent to is waited for.
  template <typename Done>
  void send(const TextFrame& frame, Done done);

  // Closes the TCP connection at once, without a close frame.
  void close();

  // The executor of the connection's worker, for its timers.
  http::Executor executor() { return socket().get_executor(); }

 private:
  http::Socket& socket() { return connection_.socket(); }
  // Writes what the socket takes of `bytes` now, without waiting.
  std::size_t writeNow(std::string_view bytes, boost::system::error_code& ec);
  // What a send reports for `ec`: none, or the network error in the layers of the writer.
  static http::Error sendError(const boost::system::error_code& ec);

  http::Upgraded connection_;
};

template <typename Done>
void Conn::send(const TextFrame& frame, Done done) {
  const std::string_view bytes = frame.bytes();
  boost::system::error_code ec;
  const std::size_t n = writeNow(bytes, ec);
  if (ec || n == bytes.size()) {
    done(sendError(ec));
    return;
  }
  boost::asio::async_write(socket(), boost::asio::buffer(bytes.substr(n)),
                           [done = std::move(done)](const boost::system::error_code& ec,
                                                    std::size_t) mutable { done(sendError(ec)); });
}

}  // namespace fenwarp::websocket
