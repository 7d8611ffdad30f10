// A connection's sends on a real loopback socket: whole frames in one write, the rest of a frame
// the socket could not take at once written once the client reads, and the error of a send to
// a client that has gone.
#include "websocket/conn.hpp"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

namespace fenwarp::websocket {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ConnTest : public ::testing::Test {
 protected:
  ConnTest() {
    tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    client_.connect(acceptor.local_endpoint());
    net::Socket served(io_.get_executor());
    acceptor.accept(served);
    // A small send buffer, so that a large frame cannot go out in one write.
    served.set_option(asio::socket_base::send_buffer_size(4096));
    served.set_option(tcp::no_delay(true));
    conn_.emplace(net::Upgraded(std::move(served), tasks_.hold()));
  }

  // Sends `frame` and runs the loop until the send is done; returns its error. A send that
  // completes at once returns its result; `done` then never runs.
  http::Error sendAndWait(const TextFrame& frame) {
    bool done = false;
    http::Error result;
    std::optional<http::Error> now = conn_->send(frame, [&](const http::Error& err) {
      result = err;
      done = true;
    });
    if (now) {
      EXPECT_FALSE(done);
      return *now;
    }
    io_.restart();
    while (!done && io_.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    EXPECT_TRUE(done);
    return result;
  }

  // Reads exactly `n` bytes on the client side.
  std::string read(std::size_t n) {
    std::string data(n, '\0');
    asio::read(client_, asio::buffer(data));
    return data;
  }

  asio::io_context io_;
  net::Count tasks_;
  tcp::socket client_{io_};
  std::optional<Conn> conn_;
};

TEST_F(ConnTest, SmallFramesGoOutWhole) {
  TextFrame frame("hello world");
  EXPECT_FALSE(sendAndWait(frame));
  EXPECT_FALSE(sendAndWait(frame));
  EXPECT_EQ(read(2 * frame.bytes().size()),
            std::string(frame.bytes()) + std::string(frame.bytes()));
  EXPECT_EQ(tasks_.load(), 1u);
  conn_.reset();
  EXPECT_EQ(tasks_.load(), 0u);
}

TEST_F(ConnTest, TheRestOfALargeFrameWaitsForTheClient) {
  TextFrame frame(std::string(1 << 20, 'x'));
  std::string received;
  std::thread reader([&] { received = read(frame.bytes().size()); });
  EXPECT_FALSE(sendAndWait(frame));
  reader.join();
  EXPECT_EQ(received, frame.bytes());
  // And the next frame goes out after it, on the same connection.
  TextFrame small("after");
  EXPECT_FALSE(sendAndWait(small));
  EXPECT_EQ(read(small.bytes().size()), small.bytes());
}

TEST_F(ConnTest, ASendToAClientGoneFails) {
  client_.set_option(asio::socket_base::linger(true, 0));
  client_.close();  // a reset
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  http::Error err = sendAndWait(TextFrame("hello world"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.message().starts_with("failed to write msg: failed to write frame: failed to flush: "))
      << err.message();
}

// Two connections whose sends wait for their clients; once the clients read, the first send
// to complete destroys the other connection, whose completion is queued by then or is
// aborted by its close: either way it calls nothing.
TEST_F(ConnTest, AConnDestroyedWhileItsSendWaitsCallsNothing) {
  tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
  tcp::socket otherClient(io_);
  otherClient.connect(acceptor.local_endpoint());
  net::Socket served(io_.get_executor());
  acceptor.accept(served);
  served.set_option(asio::socket_base::send_buffer_size(4096));
  std::optional<Conn> other;
  other.emplace(net::Upgraded(std::move(served), tasks_.hold()));

  TextFrame frame(std::string(1 << 20, 'x'));
  int calls = 0;
  auto destroyBoth = [&](const http::Error&) {
    ++calls;
    conn_.reset();
    other.reset();
  };
  ASSERT_FALSE(conn_->send(frame, destroyBoth));
  ASSERT_FALSE(other->send(frame, destroyBoth));
  // Either client may see the close before it has read everything.
  auto readAll = [&](tcp::socket& client) {
    boost::system::error_code ignored;
    std::string data(frame.bytes().size(), '\0');
    asio::read(client, asio::buffer(data), ignored);
  };
  std::thread reader(readAll, std::ref(client_));
  std::thread otherReader(readAll, std::ref(otherClient));
  io_.restart();
  while (calls == 0 && io_.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  io_.restart();
  io_.run_for(std::chrono::milliseconds(50));  // what the destroyed one left behind
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(tasks_.load(), 0u);
  // Both connections are closed: the readers have seen the end.
  reader.join();
  otherReader.join();
}

}  // namespace
}  // namespace fenwarp::websocket
