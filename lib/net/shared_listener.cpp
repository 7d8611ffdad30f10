#include "net/shared_listener.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fenwarp::net {
namespace {

// Where the event loop registered `fd`: its epoll set, and the events and data it asked for.
struct Registration {
  int epoll = -1;
  std::uint32_t events = 0;
  std::uint64_t data = 0;
};

// Asio does not say which epoll set is its own, nor with what data it registered a descriptor;
// the kernel lists both for each epoll set of the process. Nothing when /proc is not mounted.
std::optional<Registration> findRegistration(int fd) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo", ec)) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);) {
      int target = -1;
      Registration found;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x data: %lx", &target, &found.events,
                      &found.data) == 3 &&
          target == fd) {
        found.epoll = std::stoi(entry.path().filename().string());
        return found;
      }
    }
  }
  return std::nullopt;
}

// Registers `fd` again in the same epoll set, so that a new connection wakes one of the threads
// that wait on the socket rather than every one. Asio's loop expects an edge-triggered
// registration, and never changes this one: it changes a registration only to add writes, which
// nobody waits for on a listener.
void wakeAlone(int fd) {
  std::optional<Registration> registered = findRegistration(fd);
  if (!registered) {
    return;
  }
  epoll_event alone{};
  alone.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  alone.data.u64 = registered->data;
  if (epoll_ctl(registered->epoll, EPOLL_CTL_DEL, fd, nullptr) == 0 &&
      epoll_ctl(registered->epoll, EPOLL_CTL_ADD, fd, &alone) != 0) {
    epoll_event before{};
    before.events = registered->events;
    before.data.u64 = registered->data;
    epoll_ctl(registered->epoll, EPOLL_CTL_ADD, fd, &before);
  }
}

// Asio keeps a socket's state protected; a pointer to the member, formed in a derived class,
// reaches it on any socket.
struct SocketState : Socket {
  static auto& of(Socket& socket) {
    constexpr auto impl = &SocketState::impl_;
    return (socket.*impl).get_implementation().state_;
  }
};

// Tells Asio what it cannot know of a socket it did not open itself, which it treats as one that
// may be blocking and may share its connection with another descriptor: that costs a system call
// to make it non-blocking before the first wait, and one to take it out of the epoll set before
// it is closed. An accepted socket is non-blocking from the start and has one descriptor, whose
// close takes it out of the set. Whatever hands the descriptor on (Socket::release) still takes
// it out first.
void adoptAccepted(Socket& socket) {
  namespace ops = boost::asio::detail::socket_ops;
  auto& state = SocketState::of(socket);
  state = (state | ops::internal_non_blocking) & ~ops::possible_dup;
}

}  // namespace

SharedListener::SharedListener(Acceptor& listening)
    : protocol_(listening.local_endpoint().protocol()), fd_(listening.release()) {}

SharedListener::~SharedListener() {
  ::close(fd_);
}

Acceptor SharedListener::acceptorFor(const Executor& worker, boost::system::error_code& ec) {
  Acceptor acceptor(worker);
  const int fd = ::dup(fd_);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return acceptor;
  }
  acceptor.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    return acceptor;
  }
  acceptor.non_blocking(true, ec);
  wakeAlone(fd);
  return acceptor;
}

void SharedListener::accept(Acceptor& mine, Socket& socket, boost::system::error_code& ec) const {
  for (;;) {
    const int fd = ::accept4(mine.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      socket.assign(protocol_, fd, ec);
      if (ec) {
        ::close(fd);
        return;
      }
      adoptAccepted(socket);
      return;
    }
    // A connection reset while it waited, or a signal: take the next one.
    if (errno != ECONNABORTED && errno != EPROTO && errno != EINTR) {
      ec.assign(errno, boost::system::system_category());
      return;
    }
  }
}

void SharedListener::stop() {
  ::shutdown(fd_, SHUT_RD);
}

}  // namespace fenwarp::net
