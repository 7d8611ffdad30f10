#include "net/shared_listener.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace fenwarp::net {
namespace {

// Where the event loop registered `fd`: its epoll set, and the events and data it asked for.
struct Registration {
  int epoll = -1;
  std::uint32_t events = 0;
  std::uint64_t data = 0;
};

// The registration of `fd` in `text`, the kernel's account of one epoll set, if it holds one.
std::optional<Registration> registrationIn(const char* text, int fd) {
  for (const char* line = text; line != nullptr && *line != '\0';
       line = std::strchr(line + 1, '\n')) {
    int target = -1;
    Registration r;
    // The leading space also skips the newline that ends the line before.
    if (std::sscanf(line, " tfd: %d events: %" SCNx32 " data: %" SCNx64, &target, &r.events,
                    &r.data) == 3 &&
        target == fd) {
      return r;
    }
  }
  return std::nullopt;
}

// Asio does not say which epoll set is its own, nor with what data it registered a descriptor;
// the kernel lists both for each epoll set of the process. Nothing when /proc is not mounted.
// (Plain system calls: the C++ streams would page in a megabyte of code for this one look.)
std::optional<Registration> findRegistration(int fd) {
  DIR* dir = ::opendir("/proc/self/fdinfo");
  if (dir == nullptr) {
    return std::nullopt;
  }
  std::optional<Registration> found;
  // At start-up an epoll set holds a few descriptors: its account is a few short lines.
  std::array<char, 4096> text;
  while (const dirent* entry = found ? nullptr : ::readdir(dir)) {
    const int info = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
    if (info < 0) {
      continue;
    }
    const ssize_t n = ::read(info, text.data(), text.size() - 1);
    ::close(info);
    text[n > 0 ? n : 0] = '\0';
    found = registrationIn(text.data(), fd);
    if (found) {
      found->epoll = std::atoi(entry->d_name);
    }
  }
  ::closedir(dir);
  return found;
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
