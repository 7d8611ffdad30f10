#pragma once

#include <sys/epoll.h>

#include <array>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace fenwarp::net {

// A worker's own epoll set, for the waits that Asio's event loop makes dearer than they need be:
// the listener's, and a new connection's wait for its first bytes. Asio would make the socket
// non-blocking with a system call of its own, try a read before the first wait (a request seldom
// comes with its connection), and take the socket out of its epoll set before closing it; here a
// connection that closes after one request costs one registration and nothing more, as its
// close takes it out of the set.
//
// The set itself waits in Asio's event loop through the public descriptor API: each time the
// loop reports it readable, the events ready in it are taken in one call and their watchers
// called, from the loop, on the worker's thread.
class Poller {
 public:
  // What waits in the set. `ready` is called from the event loop with the events that came.
  class Watcher {
   public:
    virtual void ready(std::uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  explicit Poller(boost::asio::io_context& io);
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches `fd` for its next bytes (or its end), once: after one call of `w.ready()` the
  // registration stays, disarmed, until the descriptor closes. Returns false (errno set) when
  // the kernel refused it.
  bool watchOnce(int fd, Watcher& w);
  // Watches `fd` for as long as it is readable, until unwatch(): the listener's wait.
  bool watch(int fd, Watcher& w);
  void unwatch(int fd);

 private:
  void wait();
  void readyEvents();

  boost::asio::posix::stream_descriptor set_;
  // The events taken in one call; what is ready beyond them waits for the next turn.
  std::array<epoll_event, 128> events_;
};

}  // namespace fenwarp::net
