#pragma once

#include <vector>

#include "net/socket.hpp"

namespace fenwarp::net {

// One listening socket that every worker accepts from, each through a descriptor of its own.
//
// Asio registers a descriptor in its event loop so that every new connection wakes whoever
// waits on it; with one registration per worker, each connection would wake them all, and all
// but one would find nothing to accept. So each worker's descriptor is registered again, with the
// same data, asking the kernel to wake only one of the workers that are waiting.
class SharedListener {
 public:
  // Takes the socket of `listening`, which must already listen.
  explicit SharedListener(Acceptor& listening);
  ~SharedListener();
  SharedListener(const SharedListener&) = delete;
  SharedListener& operator=(const SharedListener&) = delete;

  // A descriptor of the socket for each of the workers whose executors these are, in the same
  // order, non-blocking, in that worker's event loop. One that could not be registered to be
  // woken alone still works: it is woken with the others for each connection.
  std::vector<Acceptor> acceptorsFor(const std::vector<Executor>& workers,
                                     boost::system::error_code& ec);

  // Takes the next waiting connection into `socket`, which must be closed, through `mine`, a
  // descriptor from acceptorsFor(). The socket is registered in the event loop of its own
  // executor, and is non-blocking already; would_block when no connection is waiting. Taken on
  // that executor's own thread, its first read waits in the event loop without trying the socket
  // first: a request seldom comes with its connection.
  void accept(Acceptor& mine, Socket& socket, boost::system::error_code& ec) const;

  // Stops listening: connections not yet accepted are refused, and every worker's wait on its
  // descriptor ends with the socket readable and each accept failing.
  void stop();

 private:
  boost::asio::ip::tcp protocol_;
  int fd_;
};

}  // namespace fenwarp::net
