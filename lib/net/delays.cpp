#include "net/delays.hpp"

namespace fenwarp::net {

namespace {

// The first millisecond boundary at or after `t`.
Delays::Clock::time_point nextMillisecond(Delays::Clock::time_point t) {
  return Delays::Clock::time_point(
      std::chrono::ceil<std::chrono::milliseconds>(t.time_since_epoch()));
}

}  // namespace

void Delays::wait(Waiter& waiter) {
  waiter.end_ = nextMillisecond(Clock::now() + delay_);
  waiting_.push_back(waiter);
  arm();
}

void Delays::arm() {
  if (armed_ || waiting_.empty()) {
    return;
  }
  armed_ = true;
  timer_.expires_at(waiting_.front().end_ + lateness);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) {
      return;  // the timer is being destroyed with its worker
    }
    try {
      endDue();
    } catch (...) {
      // The worker's loop logs it and runs on; the waits behind this one must still end.
      rearm();
      throw;
    }
    rearm();
  });
}

void Delays::rearm() {
  armed_ = false;
  arm();
}

void Delays::endDue() {
  const Clock::time_point now = Clock::now();
  while (!waiting_.empty() && waiting_.front().end_ <= now) {
    Waiter& waiter = waiting_.front();
    waiting_.pop_front();
    waiter.elapsed();
  }
}

}  // namespace fenwarp::net
