#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/write.hpp>

#include "http/error.hpp"
#include "net/upgraded.hpp"
#include "websocket/frame.hpp"

namespace fenwarp::websocket {

// A server-side WebSocket connection that only sends. Nothing is ever read from it: pings and
// close frames from the client stay unanswered.
//
// Its descriptor is registered with the worker's event loop only while a send waits for the
// client to read. Asio keeps the state of every descriptor it has registered in a pool that it
// reuses but never frees; a feed registered for the hours it runs would leave one such state
// behind for each of the many feeds a wave held at once.
//
// A waiting send's completion refers to the Conn, so a Conn stays where it was built: it is
// neither copied nor moved. It may be destroyed at any moment, while a send waits too: that
// send's completion then calls nothing, even when it was queued already.
class Conn {
 public:
  explicit Conn(net::Upgraded connection);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Sends `frame`, flushed at once. The rule is one write that the socket takes whole: send()
  // then returns the result (none, or the error of a send that failed at once) and `done`
  // never runs. Only a client that reads slower than it is sent to is waited for: send()
  // returns nothing, and `done` gets the result later, from the event loop.
  template <typename Done>
  std::optional<http::Error> send(const TextFrame& frame, Done done);

  // Closes the TCP connection at once, without a close frame. A send that waits then ends
  // with an error.
  void close();

  // The executor of the connection's worker, for its timers.
  net::Executor executor() { return connection_.socket().get_executor(); }

 private:
  // Writes what the socket takes of `bytes` now, without waiting.
  std::size_t writeNow(std::string_view bytes, boost::system::error_code& ec);
  // What a send reports for `ec`: none, or the network error in the layers of the writer.
  static http::Error sendError(const boost::system::error_code& ec);

  net::Upgraded connection_;  // its socket holds the descriptor only during a wait
  int fd_ = -1;
  bool* sendWaits_ = nullptr;  // while a send waits: its flag that this Conn is still there
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v6();
};

template <typename Done>
std::optional<http::Error> Conn::send(const TextFrame& frame, Done done) {
  const std::string_view bytes = frame.bytes();
  boost::system::error_code ec;
  const std::size_t n = writeNow(bytes, ec);
  if (ec || n == bytes.size()) {
    return sendError(ec);
  }
  net::Socket& socket = connection_.socket();
  socket.assign(protocol_, fd_, ec);
  if (ec) {
    return sendError(ec);
  }
  auto alive = std::make_unique<bool>(true);
  sendWaits_ = alive.get();
  boost::asio::async_write(socket, boost::asio::buffer(bytes.substr(n)),
                           [this, alive = std::move(alive), done = std::move(done)](
                               const boost::system::error_code& ec, std::size_t) mutable {
                             if (!*alive) {
                               return;  // the Conn is gone
                             }
                             sendWaits_ = nullptr;
                             boost::system::error_code ignored;
                             connection_.socket().release(ignored);
                             done(sendError(ec));
                           });
  return std::nullopt;
}

}  // namespace fenwarp::websocket
