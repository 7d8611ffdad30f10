#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "http/socket.hpp"

namespace fenwarp::http {

// A connection handed over for an upgrade, as what serves it afterwards owns it: its socket,
// and its place among its worker's running tasks, which it holds for as long as it lives.
class Upgraded {
 public:
  Upgraded(Socket socket, std::atomic<std::size_t>& tasks)
      : socket_(std::move(socket)), tasks_(&tasks) {
    tasks_->fetch_add(1, std::memory_order_relaxed);
  }
  Upgraded(Upgraded&& other) noexcept
      : socket_(std::move(other.socket_)), tasks_(std::exchange(other.tasks_, nullptr)) {}
  Upgraded& operator=(Upgraded&&) = delete;
  ~Upgraded() {
    if (tasks_ != nullptr) {
      tasks_->fetch_sub(1, std::memory_order_relaxed);
    }
  }

  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  std::atomic<std::size_t>* tasks_;
};

}  // namespace fenwarp::http
