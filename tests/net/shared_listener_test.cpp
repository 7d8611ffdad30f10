#include "net/shared_listener.hpp"

#include <fcntl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "net/worker.hpp"

namespace fenwarp::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A loop of its own on a thread, as a worker has, with its descriptor of the listener.
struct Waiter {
  asio::io_context io{1};
  Acceptor acceptor{io.get_executor()};
  std::atomic<int> woken{0};
  std::thread thread;

  void waitOnce() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](auto) { ++woken; });
    thread = std::thread([this] { io.run(); });
  }
  ~Waiter() {
    io.stop();
    if (thread.joinable()) {
      thread.join();
    }
  }
};

struct SharedListenerTest : ::testing::Test {
  asio::io_context io;
  std::unique_ptr<SharedListener> listener;
  tcp::endpoint endpoint;

  void SetUp() override {
    Acceptor listening(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
    endpoint = listening.local_endpoint();
    listener = std::make_unique<SharedListener>(listening);
  }

  Acceptor acceptorFor(asio::io_context& loop) {
    boost::system::error_code ec;
    std::vector<Acceptor> acceptors = listener->acceptorsFor({loop.get_executor()}, ec);
    EXPECT_FALSE(ec) << ec.message();
    return std::move(acceptors.front());
  }

  static bool eventually(auto done) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(1ms)) {
      if (done()) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(SharedListenerTest, AConnectionWakesOneOfTheWaitingWorkers) {
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < 3; ++i) {
    auto& w = *waiters.emplace_back(std::make_unique<Waiter>());
    w.acceptor = acceptorFor(w.io);
    w.waitOnce();
  }
  std::this_thread::sleep_for(50ms);  // every waiter asleep in its loop

  tcp::socket client(io);
  client.connect(endpoint);
  auto woken = [&] {
    int n = 0;
    for (const auto& w : waiters) {
      n += w->woken.load();
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return woken() > 0; }));
  // Nobody accepts, so a waiter registered like any other would wake as well by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(woken(), 1);
}

TEST_F(SharedListenerTest, AcceptsNonBlockingSocketsUntilNoneIsWaiting) {
  asio::io_context loop;
  Acceptor mine = acceptorFor(loop);
  tcp::socket client(io);
  client.connect(endpoint);

  Socket accepted(loop.get_executor());
  boost::system::error_code ec;
  ASSERT_TRUE(eventually([&] {
    listener->accept(mine, accepted, ec);
    return ec != asio::error::would_block;
  }));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(::fcntl(accepted.native_handle(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(accepted.remote_endpoint().port(), client.local_endpoint().port());

  Socket none(loop.get_executor());
  listener->accept(mine, none, ec);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_FALSE(none.is_open());
}

// A worker accepts on its loop's own thread, where the first read waits without trying the
// socket: it must still get bytes that came before the accept, and those that come after.
TEST_F(SharedListenerTest, AFirstReadGetsTheBytesSentBeforeOrAfterTheAccept) {
  for (const bool sentBefore : {true, false}) {
    SCOPED_TRACE(sentBefore ? "sent before the accept" : "sent after the accept");
    asio::io_context loop;
    Acceptor mine = acceptorFor(loop);
    tcp::socket client(io);
    client.connect(endpoint);
    if (sentBefore) {
      asio::write(client, asio::buffer("x", 1));
    }
    Socket accepted(loop.get_executor());
    std::array<char, 4> got{};
    std::size_t received = 0;
    std::function<void()> take = [&] {
      boost::system::error_code ec;
      listener->accept(mine, accepted, ec);
      if (ec == asio::error::would_block) {
        mine.async_wait(tcp::acceptor::wait_read, [&](auto) { take(); });
        return;
      }
      ASSERT_FALSE(ec) << ec.message();
      accepted.async_read_some(asio::buffer(got), [&](auto, std::size_t n) { received = n; });
      if (!sentBefore) {
        asio::write(client, asio::buffer("x", 1));
      }
    };
    asio::post(loop, take);
    loop.run_for(5s);
    EXPECT_EQ(received, 1u);
  }
}

TEST_F(SharedListenerTest, StopEndsEveryWaitAndRefusesNewConnections) {
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < 2; ++i) {
    auto& w = *waiters.emplace_back(std::make_unique<Waiter>());
    w.acceptor = acceptorFor(w.io);
    w.waitOnce();
  }
  listener->stop();
  for (const auto& w : waiters) {
    EXPECT_TRUE(eventually([&] { return w->woken.load() == 1; }));
    Socket socket(w->io.get_executor());
    boost::system::error_code ec;
    listener->accept(w->acceptor, socket, ec);
    EXPECT_TRUE(ec && ec != asio::error::would_block) << ec.message();
  }
  tcp::socket client(io);
  boost::system::error_code ec;
  client.connect(endpoint, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST(WorkerTest, ReservingDescriptorStatesLeavesNoDescriptorOpen) {
  Worker& worker = *new Worker;        // a worker's thread runs until the process exits
  Socket loopMade(worker.executor());  // the event loop's own descriptors exist from here
  const std::size_t before = openDescriptors();
  worker.reserveDescriptorState();  // none reserved yet: grows the pool
  worker.reserveDescriptorState();  // enough already
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace fenwarp::net
