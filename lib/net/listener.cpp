#include "net/listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace fenwarp::net {

Listener::Listener(Acceptor& listening)
    : protocol_(listening.local_endpoint().protocol()), fd_(listening.release()) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Listener::~Listener() {
  ::close(fd_);
}

UniqueFd Listener::accept(boost::system::error_code& ec) const {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      ec = {};
      return UniqueFd(fd);
    }
    // A connection reset while it waited, or a signal: take the next one.
    if (errno != ECONNABORTED && errno != EPROTO && errno != EINTR) {
      ec.assign(errno, boost::system::system_category());
      return {};
    }
  }
}

void Listener::stop() {
  ::shutdown(fd_, SHUT_RD);
}

}  // namespace fenwarp::net
