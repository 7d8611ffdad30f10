#include "net/shared_listener.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fenwarp::net {
namespace {

// How the event loop registered a descriptor: the events and data it asked for.
struct Registration {
  std::uint32_t events = 0;
  std::uint64_t data = 0;
};

// Calls `each(fd, registration)` for every registration in `text`, the kernel's account of one
// epoll set.
template <typename Each>
void eachRegistration(const char* text, Each each) {
  for (const char* line = text; line != nullptr && *line != '\0';
       line = std::strchr(line + 1, '\n')) {
    int fd = -1;
    Registration r;
    // The leading space also skips the newline that ends the line before.
    if (std::sscanf(line, " tfd: %d events: %" SCNx32 " data: %" SCNx64, &fd, &r.events, &r.data) ==
        3) {
      each(fd, r);
    }
  }
}

// Registers `fd` again in `epoll`, with the data the event loop gave it, so that a new
// connection wakes one of the threads that wait on the socket rather than every one. Asio's
// loop expects an edge-triggered registration, and never changes this one: it changes a
// registration only to add writes, which nobody waits for on a listener.
void reregisterAlone(int epoll, int fd, const Registration& registered) {
  epoll_event alone{};
  alone.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  alone.data.u64 = registered.data;
  if (epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr) == 0 &&
      epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &alone) != 0) {
    epoll_event before{};
    before.events = registered.events;
    before.data.u64 = registered.data;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &before);
  }
}

// Registers each of `acceptors` again, to be woken alone. Asio does not say which epoll set is
// its own, nor with what data it registered a descriptor; the kernel lists both for each epoll
// set of the process, all read in one pass. Nothing happens when /proc is not mounted. (Plain
// system calls: the C++ streams would page in a megabyte of code for this one look.)
void wakeAlone(std::vector<Acceptor>& acceptors) {
  DIR* dir = ::opendir("/proc/self/fdinfo");
  if (dir == nullptr) {
    return;
  }
  // At start-up an epoll set holds a few descriptors: its account is a few short lines.
  std::array<char, 4096> text;
  while (const dirent* entry = ::readdir(dir)) {
    const int info = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
    if (info < 0) {
      continue;
    }
    const ssize_t n = ::read(info, text.data(), text.size() - 1);
    ::close(info);
    text[n > 0 ? n : 0] = '\0';
    const int epoll = std::atoi(entry->d_name);
    eachRegistration(text.data(), [&](int fd, const Registration& registered) {
      if (std::any_of(acceptors.begin(), acceptors.end(),
                      [fd](Acceptor& a) { return a.native_handle() == fd; })) {
        reregisterAlone(epoll, fd, registered);
      }
    });
  }
  ::closedir(dir);
}

// Asio keeps a socket's state protected; a pointer to the member, formed in a derived class,
// reaches it on any socket.
struct SocketState : Socket {
  static auto& implOf(Socket& socket) {
    constexpr auto impl = &SocketState::impl_;
    return (socket.*impl).get_implementation();
  }
  static auto& of(Socket& socket) { return implOf(socket).state_; }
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

// Asio's reactor keeps, private to each descriptor's state, whether a read tries the socket
// before it waits. A member named in an explicit instantiation is exempt from access checks, and
// the friend defined there hands the member pointer out.
using Reactor = boost::asio::detail::epoll_reactor;
using TriesFirst = bool (Reactor::descriptor_state::*)[Reactor::max_ops];
TriesFirst triesFirst();
template <TriesFirst member>
struct TriesFirstOf {
  friend TriesFirst triesFirst() { return member; }
};
template struct TriesFirstOf<&Reactor::descriptor_state::try_speculative_>;

// A connection is accepted as the client's handshake ends, and its request most often comes a
// moment later: a first read that tried the socket would mostly find nothing, and wait anyway.
// So the first read waits at once; the event loop then reads the request, or reports the bytes
// that were there when the socket joined its epoll set. Only the loop's own thread may clear
// this, before the loop has seen the socket: an event it had already seen for the socket would
// not come again, and the read would wait for bytes that are there.
void waitForFirstRead(Socket& socket) {
  Reactor::descriptor_state* descriptor = SocketState::implOf(socket).reactor_data_;
  (descriptor->*triesFirst())[Reactor::read_op] = false;
}

}  // namespace

SharedListener::SharedListener(Acceptor& listening)
    : protocol_(listening.local_endpoint().protocol()), fd_(listening.release()) {}

SharedListener::~SharedListener() {
  ::close(fd_);
}

std::vector<Acceptor> SharedListener::acceptorsFor(const std::vector<Executor>& workers,
                                                   boost::system::error_code& ec) {
  std::vector<Acceptor> acceptors;
  for (const Executor& worker : workers) {
    Acceptor& acceptor = acceptors.emplace_back(worker);
    const int fd = ::dup(fd_);
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
      return {};
    }
    acceptor.assign(protocol_, fd, ec);
    if (ec) {
      ::close(fd);
      return {};
    }
    acceptor.non_blocking(true, ec);  // the one socket's: every descriptor's
  }
  wakeAlone(acceptors);
  return acceptors;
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
      if (socket.get_executor().running_in_this_thread()) {
        waitForFirstRead(socket);
      }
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
