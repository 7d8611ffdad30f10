#pragma once

#include <string_view>

#include <boost/asio/write.hpp>

#include "http/error.hpp"
#include "http/upgraded.hpp"
#include "websocket/frame.hpp"

namespace fenwarp::websocket {

// A server-side WebSocket connection that only sends. Nothing is ever read from it: pings and
// close frames from the client stay unanswered.
//
// Its descriptor is registered with the worker's event loop only while a send waits for the
// client to read. Asio keeps the state of every descriptor it has registered in a pool that it
// reuses but never frees; a feed registered for the hours it runs would leave one such state
// behind for each of the many feeds a wave held at once.
class Conn {
 public:
  explicit Conn(http::Upgraded connection);
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn() { close(); }

  // Sends `frame`, flushed at once, then calls `done` with the send's error, or none. The rule
  // is one write that the socket takes whole, and `done` runs before send() returns; only a
  // client that reads slower than it is sent to is waited for.
  template <typename Done>
  void send(const TextFrame& frame, Done done);

  // Closes the TCP connection at once, without a close frame.
  void close();

  // The executor of the connection's worker, for its timers.
  http::Executor executor() { return connection_.socket().get_executor(); }

 private:
  // Writes what the socket takes of `bytes` now, without waiting.
  std::size_t writeNow(std::string_view bytes, boost::system::error_code& ec);
  // What a send reports for `ec`: none, or the network error in the layers of the writer.
  static http::Error sendError(const boost::system::error_code& ec);

  http::Upgraded connection_;  // its socket holds the descriptor only during a wait
  int fd_ = -1;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v6();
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
  http::Socket& socket = connection_.socket();
  socket.assign(protocol_, fd_, ec);
  if (ec) {
    done(sendError(ec));
    return;
  }
  boost::asio::async_write(
      socket, boost::asio::buffer(bytes.substr(n)),
      [this, done = std::move(done)](const boost::system::error_code& ec, std::size_t) mutable {
        boost::system::error_code ignored;
        connection_.socket().release(ignored);
        done(sendError(ec));
      });
}

}  // namespace fenwarp::websocket
