// Feeds ended at the moments a feed can be in: waiting, in a send that waits for a slow reader,
// and in its own callback after a failed send. Whatever it was doing is left behind without
// anything running on the freed feed (the sanitizer builds check that).
#include "feed.hpp"

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

namespace fenwarp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class FeedTest : public ::testing::Test {
 protected:
  // Starts a feed of `frame` on a fresh loopback connection whose client reads nothing.
  Feed& start(const websocket::TextFrame& frame) {
    tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    client_.connect(acceptor.local_endpoint());
    net::Socket served(io_.get_executor());
    acceptor.accept(served);
    // A small send buffer, so that a large frame cannot go out in one write.
    served.set_option(asio::socket_base::send_buffer_size(4096));
    return Feed::start(net::Upgraded(std::move(served), tasks_.hold()), waits_, "/ws", frame);
  }
  // Runs the worker's loop for `d`.
  void run(std::chrono::milliseconds d) {
    io_.restart();
    io_.run_for(d);
  }
  // The bytes the client gets until the server closes (or a timeout).
  std::string readAll() {
    timeval tv{5, 0};
    setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::recv(client_.native_handle(), buf, sizeof buf, 0)) > 0;) {
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }

  asio::io_context io_;
  net::Delays waits_{io_.get_executor(), 20ms};
  net::Count tasks_;  // the feeds alive
  tcp::socket client_{io_};
};

TEST_F(FeedTest, StoppedWhileItWaits) {
  const websocket::TextFrame frame("hello world");
  Feed& feed = start(frame);
  run(50ms);  // a frame or two, and the next wait
  feed.stop();
  EXPECT_EQ(tasks_.load(), 0u);
  run(50ms);  // the wait it left would have ended by now
  // Whole frames, and then the close.
  const std::string received = readAll();
  EXPECT_GT(received.size(), 0u);
  EXPECT_EQ(received.size() % frame.bytes().size(), 0u);
}

TEST_F(FeedTest, StoppedWhileASendWaitsForTheClient) {
  const websocket::TextFrame frame(std::string(4 << 20, 'x'));
  Feed& feed = start(frame);
  run(50ms);  // the first send has gone out in part and waits
  feed.stop();
  EXPECT_EQ(tasks_.load(), 0u);
  run(50ms);  // the send it left completes, aborted
  std::string received = readAll();
  EXPECT_GT(received.size(), 0u);
  EXPECT_LT(received.size(), frame.bytes().size());
}

// The feed's own end: its send fails once the client is gone, and it frees itself there.
TEST_F(FeedTest, EndsItselfWhenASendFails) {
  const websocket::TextFrame frame("hello world");
  start(frame);
  client_.set_option(asio::socket_base::linger(true, 0));
  client_.close();  // a reset
  for (int i = 0; i < 100 && tasks_.load() > 0; ++i) {
    run(20ms);
  }
  EXPECT_EQ(tasks_.load(), 0u);
}

}  // namespace
}  // namespace fenwarp
