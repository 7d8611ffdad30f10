#pragma once

#include <unistd.h>

#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace fenwarp::net {

// A connection just accepted: its descriptor, not yet watched by any event loop, and its
// protocol. A connection that is served at once and closed never needs the event loop, and
// skips registering with it and leaving it again. Closes the descriptor unless it is taken.
class Accepted {
 public:
  Accepted(int fd, boost::asio::ip::tcp protocol) : fd_(fd), protocol_(protocol) {}
  Accepted(Accepted&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), protocol_(other.protocol_) {}
  Accepted& operator=(Accepted&&) = delete;
  ~Accepted() { close(); }

  // The descriptor, or -1 once it is taken or closed.
  int fd() const { return fd_; }
  boost::asio::ip::tcp protocol() const { return protocol_; }
  int take() { return std::exchange(fd_, -1); }
  void close() {
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
    }
  }

 private:
  int fd_;
  boost::asio::ip::tcp protocol_;
};

}  // namespace fenwarp::net
