#pragma once

#include <chrono>

#include <boost/intrusive/list.hpp>

#include "net/socket.hpp"

namespace fenwarp::net {

// Waits of one fixed length on one worker, all served by a single timer.
//
// A timer per wait costs a heap operation in the event loop's timer queue, a re-arm of the
// kernel's timer and a wake-up of the worker, each time; with thousands of waits a second that
// is most of what waiting costs. Waits of one length end in the order they began, so a FIFO
// keeps them in order and the timer is armed for the first one only.
//
// Each wait ends at the first millisecond boundary at or after its due time, and the waits that
// end in one millisecond share one wake-up. Rounded up, never to the nearest: a wait is never
// shorter than its delay, at the price of lasting up to a millisecond longer.
//
// A Delays lives as long as its worker's io_context: the timer's handler refers to it.
class Delays {
 public:
  using Clock = std::chrono::steady_clock;

  // What waits. Its elapsed() runs on the worker, from the event loop, once its wait is over.
  // It waits once at a time. A waiter destroyed while it waits leaves the queue by itself, so
  // it may end at any moment, in its own elapsed() too.
  class Waiter : public boost::intrusive::list_base_hook<
                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
   public:
    virtual void elapsed() = 0;

   protected:
    ~Waiter() = default;

   private:
    friend class Delays;
    Clock::time_point end_;  // the millisecond boundary its wait ends on
  };

  Delays(Executor executor, Clock::duration delay) : timer_(executor), delay_(delay) {}
  Delays(const Delays&) = delete;
  Delays& operator=(const Delays&) = delete;

  // Calls `waiter` back once the delay, counted from now, is over; never from inside this call.
  void wait(Waiter& waiter);

 private:
  // Arms the timer for the first wait, unless it is armed already or nothing waits.
  void arm();
  // Arms the timer again once it has expired.
  void rearm();
  // Ends every wait that is due now, in the order they began.
  void endDue();

  Timer timer_;
  const Clock::duration delay_;
  boost::intrusive::list<Waiter, boost::intrusive::constant_time_size<false>> waiting_;
  bool armed_ = false;  // also while endDue() runs, so that a wait it starts arms nothing
};

}  // namespace fenwarp::net
