#include "http/delays.hpp"

namespace fenwarp::http {

void Delays::wait(Waiter& waiter) {
  waiter.due_ = Clock::now() + delay_;
  waiting_.push_back(waiter);
  arm();
}

void Delays::arm() {
  if (armed_ || waiting_.empty()) {
    return;
  }
  armed_ = true;
  const auto due = waiting_.front().due_.time_since_epoch();
  timer_.expires_at(Clock::time_point(std::chrono::ceil<std::chrono::milliseconds>(due)));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) {
      return;  // the timer is being destroyed with its worker
    }
    try {
      endDue();
    } catch (...) {
      // The worker's loop logs it and runs on; the waits behind this one must still end.
      armed_ = false;
      arm();
      throw;
    }
    armed_ = false;
    arm();
  });
}

void Delays::endDue() {
  const Clock::time_point now = Clock::now();
  while (!waiting_.empty() && waiting_.front().due_ <= now) {
    Waiter& waiter = waiting_.front();
    waiting_.pop_front();
    waiter.elapsed();
  }
}

}  // namespace fenwarp::http
