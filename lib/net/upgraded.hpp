#pragma once

#include <utility>

#include "net/count.hpp"
#include "net/socket.hpp"

namespace fenwarp::net {

// A connection handed over for an upgrade, as what serves it afterwards owns it: its socket,
// and its place among its worker's running tasks, which it holds for as long as it lives.
class Upgraded {
 public:
  Upgraded(Socket socket, Count::Guard task) : socket_(std::move(socket)), task_(std::move(task)) {}
  Upgraded(Upgraded&&) = default;
  Upgraded& operator=(Upgraded&&) = delete;

  Socket& socket() { return socket_; }
  // The place among the tasks, for what keeps the connection without this object.
  Count::Guard takeTask() { return std::move(task_); }

 private:
  Socket socket_;
  Count::Guard task_;
};

}  // namespace fenwarp::net
