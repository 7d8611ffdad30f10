#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "net/fd.hpp"
#include "net/socket.hpp"

namespace fenwarp::net {

// The one listening socket that every worker accepts from, each watching it in its own poller.
//
// Each connection wakes every worker that waits on it (an epoll set watched from another one
// cannot be woken alone), and all but one find nothing left to accept; a worker busy serving is
// not woken, and takes what has come at its next turn.
class Listener {
 public:
  // Takes the socket of `listening`, which must already listen; makes it non-blocking.
  explicit Listener(Acceptor& listening);

  int fd() const { return fd_.get(); }
  boost::asio::ip::tcp protocol() const { return protocol_; }

  // Takes the next waiting connection: its descriptor, non-blocking; would_block when none is
  // waiting. The listener's socket options (no delay, keep-alive) come with it.
  UniqueFd accept(boost::system::error_code& ec) const;

  // Stops listening: connections not yet accepted are refused, and the listener turns readable
  // with every accept failing, which every worker watching it sees.
  void stop();

 private:
  boost::asio::ip::tcp protocol_;
  UniqueFd fd_;
};

}  // namespace fenwarp::net
