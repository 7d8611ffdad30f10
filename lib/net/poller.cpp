#include "net/poller.hpp"

#include <cerrno>
#include <system_error>

#include <boost/asio/post.hpp>

namespace fenwarp::net {
namespace {

int newEpollSet() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_create1");
  }
  return fd;
}

bool add(int set, int fd, std::uint32_t events, Poller::Watcher& w) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = &w;
  return ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

Poller::Poller(boost::asio::io_context& io) : set_(io, newEpollSet()) {
  wait();
}

bool Poller::watchOnce(int fd, Watcher& w) {
  return add(set_.native_handle(), fd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, w);
}

bool Poller::watch(int fd, Watcher& w) {
  return add(set_.native_handle(), fd, EPOLLIN, w);
}

void Poller::unwatch(int fd) {
  ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
}

void Poller::wait() {
  // Each wait registers the set's readiness anew (Asio changes the registration for it), so a
  // set still holding ready events after a turn is reported again in the next one.
  set_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                  [this](const boost::system::error_code& ec) {
                    if (!ec) {
                      readyEvents();
                    }
                  });
}

void Poller::readyEvents() {
  const int n = ::epoll_wait(set_.native_handle(), events_.data(), events_.size(), 0);
  // Waiting again comes first: a watcher that throws must not leave the set unwatched.
  wait();
  for (int i = 0; i < n; ++i) {
    Watcher& w = *static_cast<Watcher*>(events_[i].data.ptr);
    const std::uint32_t events = events_[i].events;
    try {
      w.ready(events);
    } catch (...) {
      // What escapes one watcher ends its own work only: the others taken in this call are
      // called in the loop's next turn, as a one-shot watch would not report them again.
      for (int j = i + 1; j < n; ++j) {
        boost::asio::post(set_.get_executor(), [w = static_cast<Watcher*>(events_[j].data.ptr),
                                                e = events_[j].events] { w->ready(e); });
      }
      throw;
    }
  }
}

}  // namespace fenwarp::net
