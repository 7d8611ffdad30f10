// The worker's own epoll set and the listener every worker watches in it: what the accept path
// and a new connection's first read rely on, in the kernel and in Asio's public descriptor wait.
#include "net/poller.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "net/listener.hpp"
#include "net/worker.hpp"

namespace fenwarp::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A watcher that counts its reports and does what the test asks at each.
struct Counting : Poller::Watcher {
  std::atomic<int> reports{0};
  std::function<void()> onReady = [] {};
  // Counted once what it does is done, however it ends.
  void ready(std::uint32_t) override {
    struct Counted {
      std::atomic<int>& n;
      ~Counted() { ++n; }
    } counted{reports};
    onReady();
  }
};

bool eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
    if (done()) {
      return true;
    }
  }
  return false;
}

// One loop on a thread of its own, as a worker has, with its poller, and a loopback listener.
struct PollerTest : ::testing::Test {
  asio::io_context io{1};
  Poller poller{io};
  std::optional<Listener> listener;
  tcp::endpoint endpoint;
  std::thread thread;

  void SetUp() override {
    Acceptor listening(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
    endpoint = listening.local_endpoint();
    listener.emplace(listening);
  }
  void run() {
    thread = std::thread([this] {
      auto work = asio::make_work_guard(io);
      io.run();
    });
  }
  // Runs `f` on the loop's thread and waits for it.
  void onLoop(const std::function<void()>& f) {
    std::atomic<bool> done{false};
    asio::post(io, [&] {
      f();
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
  }
  void TearDown() override {
    io.stop();
    if (thread.joinable()) {
      thread.join();
    }
  }
  tcp::socket connect() {
    tcp::socket client(clientIo);
    client.connect(endpoint);
    return client;
  }
  asio::io_context clientIo;
};

// The first bytes are reported whether they came before the watch began or after it, and the
// watch reports once: the connection is then the event loop's.
TEST_F(PollerTest, AOneShotWatchReportsBytesSentBeforeOrAfterItBegan) {
  run();
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "sent before" : "sent after");
    tcp::socket client = connect();
    boost::system::error_code ec;
    UniqueFd served;
    ASSERT_TRUE(eventually([&] {
      served = listener->accept(ec);
      return static_cast<bool>(served);
    }));
    EXPECT_TRUE(::fcntl(served.get(), F_GETFL) & O_NONBLOCK);
    Counting watcher;
    if (before) {
      client.send(asio::buffer("x", 1));
      std::this_thread::sleep_for(10ms);
    }
    onLoop([&] { ASSERT_TRUE(poller.watchOnce(served.get(), watcher)); });
    if (!before) {
      std::this_thread::sleep_for(10ms);
      client.send(asio::buffer("x", 1));
    }
    EXPECT_TRUE(eventually([&] { return watcher.reports == 1; }));
    client.send(asio::buffer("y", 1));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(watcher.reports, 1);
  }
}

// A watch that is still readable after its report is reported again in the loop's next turn:
// each wait of Asio's registers the set's readiness anew. unwatch() ends the reports.
TEST_F(PollerTest, ALevelWatchIsReportedUntilItIsTakenOrUnwatched) {
  Counting watcher;
  int taken = 0;
  watcher.onReady = [&] {
    // One connection a report, of the three waiting.
    boost::system::error_code ec;
    if (listener->accept(ec)) {
      ++taken;
    }
  };
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect());
  }
  poller.watch(listener->fd(), watcher);
  run();
  EXPECT_TRUE(eventually([&] { return watcher.reports == 3; }));
  onLoop([&] { EXPECT_EQ(taken, 3); });
  onLoop([&] { poller.unwatch(listener->fd()); });
  const int reports = watcher.reports;
  clients.push_back(connect());
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(watcher.reports, reports);
}

// What escapes one watcher does not lose the others' reports taken in the same call: a one-shot
// watch would not report them again.
TEST_F(PollerTest, AThrowingWatcherLosesNoOtherReport) {
  constexpr int n = 4;
  std::vector<tcp::socket> clients;
  std::vector<UniqueFd> served;
  std::vector<Counting> watchers(n);
  for (int i = 0; i < n; ++i) {
    clients.push_back(connect());
    boost::system::error_code ec;
    ASSERT_TRUE(eventually([&] {
      served.emplace_back(listener->accept(ec));
      if (!served.back()) {
        served.pop_back();
      }
      return served.size() == static_cast<std::size_t>(i + 1);
    }));
    watchers[i].onReady = [] { throw std::runtime_error("the watcher failed"); };
    poller.watchOnce(served.back().get(), watchers[i]);
    clients.back().send(asio::buffer("x", 1));
  }
  std::this_thread::sleep_for(20ms);  // every report is ready before the loop takes them
  std::atomic<int> escaped{0};
  thread = std::thread([&] {
    auto work = asio::make_work_guard(io);
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::runtime_error&) {
        ++escaped;
      }
    }
  });
  for (Counting& w : watchers) {
    EXPECT_TRUE(eventually([&] { return w.reports == 1; }));
  }
  EXPECT_EQ(escaped, n);
}

// stop() refuses new connections and wakes every watch of the listener, with each accept
// failing from then on.
TEST_F(PollerTest, StopWakesEveryWatchAndAcceptsFail) {
  asio::io_context other{1};
  Poller second{other};
  Counting a, b;
  poller.watch(listener->fd(), a);
  second.watch(listener->fd(), b);
  run();
  std::thread otherThread([&] {
    auto work = asio::make_work_guard(other);
    other.run();
  });
  listener->stop();
  EXPECT_TRUE(eventually([&] { return a.reports > 0 && b.reports > 0; }));
  boost::system::error_code ec;
  EXPECT_FALSE(listener->accept(ec));
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, asio::error::would_block);
  tcp::socket client(clientIo);
  client.connect(endpoint, ec);
  EXPECT_TRUE(ec) << "refused after stop()";
  onLoop([&] { poller.unwatch(listener->fd()); });
  asio::post(other, [&] { second.unwatch(listener->fd()); });
  other.stop();
  otherThread.join();
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

// The descriptor-state reserve grows the pool of the worker's loop without taking a descriptor
// (its one of /dev/null is the worker's own), so that it can never make an accept fail near the
// open-files limit.
TEST(WorkerTest, TheDescriptorStateReserveLeavesNoDescriptorBehind) {
  static Worker& worker = *new Worker;  // workers live on, as the process's do
  const std::size_t before = openDescriptors();
  std::atomic<bool> done{false};
  asio::post(worker.io(), [&] {
    worker.reserveDescriptorState();
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace fenwarp::net
