#include "net/listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace fenwarp::net {

Listener::Listener(Acceptor& listening)
    : protocol_(listening.local_endpoint().protocol()), fd_(listening.release()) {
  ::fcntl(fd(), F_SETFL, ::fcntl(fd(), F_GETFL) | O_NONBLOCK);
}

UniqueFd Listener::accept(boost::system::error_code& ec) const {
  for (;;) {
    const int accepted = ::accept4(fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0) {
      ec = {};
      return UniqueFd(accepted);
    }
    // A connection reset while it waited, or a signal: take the next one.
    if (errno != ECONNABORTED && errno != EPROTO && errno != EINTR) {
      ec.assign(errno, boost::system::system_category());
      return {};
    }
  }
}

void Listener::stop() {
  ::shutdown(fd(), SHUT_RD);
}

}  // namespace fenwarp::net
