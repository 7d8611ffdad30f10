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
// client to read, in a socket object made for that wait. Asio keeps the state of every
// descriptor it has registered in a pool that it reuses but never frees; a feed registered for
// the hours it runs would leave one such state behind for each of the many feeds a wave held at
// once.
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
  net::Executor executor() const { return executor_; }

 private:
  // A send that waits for the client: the socket that holds the descriptor meanwhile, and
  // whether the Conn has gone before the send completed. Owned by the send's completion.
  struct WaitingSend {
    explicit WaitingSend(net::Executor executor) : socket(executor) {}
    net::Socket socket;
    bool connGone = false;
  };

  // Writes what the socket takes of `bytes` now, without waiting.
  std::size_t writeNow(std::string_view bytes, boost::system::error_code& ec);
  // What a send reports for `ec`: none, or the network error in the layers of the writer.
  static http::Error sendError(const boost::system::error_code& ec);

  net::Executor executor_;
  net::Count::Guard task_;  // the connection's place among its worker's tasks
  int fd_ = -1;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v6();
  WaitingSend* waiting_ = nullptr;
};

template <typename Done>
std::optional<http::Error> Conn::send(const TextFrame& frame, Done done) {
  const std::string_view bytes = frame.bytes();
  boost::system::error_code ec;
  const std::size_t n = writeNow(bytes, ec);
  if (ec || n == bytes.size()) {
    return sendError(ec);
  }
  auto waiting = std::make_unique<WaitingSend>(executor_);
  net::Socket& socket = waiting->socket;
  socket.assign(protocol_, fd_, ec);
  if (ec) {
    return sendError(ec);
  }
  waiting_ = waiting.get();
  boost::asio::async_write(socket, boost::asio::buffer(bytes.substr(n)),
                           [this, waiting = std::move(waiting), done = std::move(done)](
                               const boost::system::error_code& ec, std::size_t) mutable {
                             if (waiting->connGone) {
                               return;  // its socket closed the descriptor
                             }
                             waiting_ = nullptr;
                             boost::system::error_code ignored;
                             waiting->socket.release(ignored);
                             done(sendError(ec));
                           });
  return std::nullopt;
}

}  // namespace fenwarp::websocket
