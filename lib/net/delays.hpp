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
// Each wait is due at the first millisecond boundary at or after the end of its delay, never
// before: a wait is never shorter than its delay. The timer wakes the worker a millisecond after
// the first wait's boundary and ends every wait due by then, so the waits of two neighbouring
// milliseconds share one wake-up; waiting again together, they go on sharing it, and a worker
// with thousands of waits wakes for fewer and fuller groups. A wait lasts up to two milliseconds
// longer than its delay.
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

  // How long after the first due wait the timer wakes the worker.
  static constexpr std::chrono::milliseconds lateness{1};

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
