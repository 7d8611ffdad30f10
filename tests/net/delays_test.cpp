#include "net/delays.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace fenwarp::net {
namespace {

using namespace std::chrono_literals;
using Clock = Delays::Clock;

constexpr auto delay = 20ms;

// Records when it was called back, and then does what the test asks of it.
struct Recorder final : Delays::Waiter {
  std::vector<Clock::time_point> began, ended;
  std::function<void(Recorder&)> then = [](Recorder&) {};

  void start(Delays& delays) {
    began.push_back(Clock::now());
    delays.wait(*this);
  }
  void elapsed() override {
    ended.push_back(Clock::now());
    then(*this);
  }
};

struct DelaysTest : ::testing::Test {
  boost::asio::io_context io;
  Delays delays{io.get_executor(), delay};
};

TEST_F(DelaysTest, EveryWaitEndsInOrderAndNeverEarly) {
  std::vector<Recorder> waiters(40);
  std::vector<const Recorder*> order;
  for (Recorder& w : waiters) {
    w.then = [&](Recorder& self) { order.push_back(&self); };
    w.start(delays);
    std::this_thread::sleep_for(300us);  // spread over several milliseconds
  }
  io.run();
  ASSERT_EQ(order.size(), waiters.size());
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    EXPECT_EQ(order[i], &waiters[i]);
    ASSERT_EQ(waiters[i].ended.size(), 1u);
    EXPECT_GE(waiters[i].ended[0] - waiters[i].began[0], delay);
  }
}

Clock::duration sinceEpoch(Clock::time_point t) {
  return t.time_since_epoch();
}

// Waits started over most of two milliseconds, not all at once, so due on two neighbouring
// millisecond boundaries: they share one wake-up, where each would have its own if the timer were
// armed for each due time exactly.
TEST_F(DelaysTest, WaitsDueInNeighbouringMillisecondsEndInOneWakeUp) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<Recorder> waiters(8);
    // Just after the next millisecond begins.
    const Clock::duration start =
        std::chrono::floor<std::chrono::milliseconds>(sinceEpoch(Clock::now())) + 1050us;
    while (sinceEpoch(Clock::now()) < start) {
    }
    for (Recorder& w : waiters) {
      w.start(delays);
      const auto next = Clock::now() + 200us;
      while (Clock::now() < next) {
      }
    }
    std::size_t handlers = 0;
    while (io.run_one() > 0) {
      ++handlers;
    }
    io.restart();
    for (const Recorder& w : waiters) {
      ASSERT_EQ(w.ended.size(), 1u);
    }
    if (sinceEpoch(waiters.back().began[0]) < start + 1900us) {
      EXPECT_EQ(handlers, 1u);
      return;
    }
    // Preempted for too long: try again.
  }
  GTEST_SKIP() << "never had two milliseconds to start the waits in";
}

TEST_F(DelaysTest, AWaitStartedOnItsEndLastsTheDelayAgain) {
  Recorder repeating, ending;
  repeating.then = [&](Recorder& self) {
    if (self.ended.size() < 3) {
      self.start(delays);
    }
  };
  repeating.start(delays);
  ending.start(delays);
  io.run();
  ASSERT_EQ(repeating.ended.size(), 3u);
  EXPECT_EQ(ending.ended.size(), 1u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(repeating.ended[i] - repeating.began[i], delay);
  }
}

// A feed deletes itself when it is called back for the last time.
TEST_F(DelaysTest, AWaiterMayDeleteItselfWhenCalledBack) {
  struct SelfDeleting final : Delays::Waiter {
    int* ends;
    explicit SelfDeleting(int* ends) : ends(ends) {}
    void elapsed() override {
      ++*ends;
      delete this;
    }
  };
  int ends = 0;
  for (int i = 0; i < 10; ++i) {
    delays.wait(*new SelfDeleting(&ends));
  }
  io.run();
  EXPECT_EQ(ends, 10);
}

// A waiter destroyed while it waits leaves the queue: neither it nor, from another waiter's
// end, one that is due in the same wake-up is called back, and the waits behind them go on.
TEST_F(DelaysTest, AWaiterDestroyedWhileItWaitsIsNeverCalled) {
  std::vector<Recorder> waiters(4);
  auto gone = std::make_unique<Recorder>();
  auto goneLater = std::make_unique<Recorder>();
  waiters[0].start(delays);
  gone->start(delays);
  waiters[1].start(delays);
  goneLater->start(delays);
  waiters[2].start(delays);
  std::this_thread::sleep_for(2ms);  // due in a later wake-up, after the frees
  waiters[3].start(delays);
  // Both are due with waiters[1]: its end frees the one behind it.
  waiters[1].then = [&](Recorder&) { goneLater.reset(); };
  gone.reset();
  io.run();
  for (const Recorder& w : waiters) {
    EXPECT_EQ(w.ended.size(), 1u);
  }
}

// What escapes a waiter goes to the worker's loop, which runs on: the other waits still end.
TEST_F(DelaysTest, AWaiterThatThrowsStopsNoOtherWait) {
  std::vector<Recorder> waiters(3);
  waiters[0].then = [](Recorder&) { throw std::runtime_error("escaped"); };
  waiters[2].then = [&](Recorder& self) {
    if (self.ended.size() < 2) {
      self.start(delays);
    }
  };
  for (Recorder& w : waiters) {
    w.start(delays);
  }
  EXPECT_THROW(io.run(), std::runtime_error);
  io.restart();
  io.run();
  EXPECT_EQ(waiters[0].ended.size(), 1u);
  EXPECT_EQ(waiters[1].ended.size(), 1u);
  EXPECT_EQ(waiters[2].ended.size(), 2u);
}

}  // namespace
}  // namespace fenwarp::net
