// A connection (its idle read, the request engine and its waiting state) on one end of a
// loopback TCP pair, served by a real worker, with the client end driven from the test: the
// client closes, resets or stalls at the moments where the connection's own timers and reads
// race with it.
#include "http/connection.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "http/held_memory.hpp"
#include "http/limits.hpp"
#include "net/fd.hpp"
#include "net/spawn.hpp"
#include "net/worker.hpp"

namespace fenwarp::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;

constexpr std::string_view refused = "GET / HTTP/1.1\r\nHost: x\r\nX\r\n\r\n";  // 400

// What the connections here may hold, all together: room for any one head, and, for the tests
// of the budget, a budget that two heads can reach.
constexpr std::size_t heldBudget = 64 << 20;
constexpr std::size_t tightBudget = 1 << 20;

// How often an upgraded connection's task has started.
std::atomic<int> upgradesStarted{0};
// How often the handler has been called for "/count".
std::atomic<int> counted{0};

// What an upgraded connection becomes: it says so, and once the client has sent a byte, says
// it is still there.
asio::awaitable<void> upgraded(net::Upgraded connection) {
  upgradesStarted.fetch_add(1);
  net::Socket& socket = connection.socket();
  co_await asio::async_write(socket, asio::buffer("upgraded\n"sv));
  char byte;
  co_await socket.async_read_some(asio::buffer(&byte, 1));
  co_await asio::async_write(socket, asio::buffer("still here\n"sv));
}

// An empty 200 for every path ("/count" counts its calls) but "/upgrade", which is handed over with
// a 101, and
// "/slow-upgrade", handed over the same way a moment later; "/slow" is answered a moment later,
// and "/throw" throws.
class Routes : public Handler {
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.path == "/count") {
      counted.fetch_add(1);
    }
    if (r.path == "/throw") {
      throw std::runtime_error("the handler failed");
    }
    if (r.path == "/slow-upgrade" || r.path == "/slow") {
      std::this_thread::sleep_for(100ms);  // the client resets or sends meanwhile
    }
    if (r.path.ends_with("upgrade")) {
      w.writeHeader(101);
      w.handOver([](net::Upgraded connection) {
        auto executor = connection.socket().get_executor();
        net::spawn(executor, upgraded(std::move(connection)), "http: upgraded connection ended");
      });
    }
  }
};

// The client end of a connection, with blocking calls bounded by a timeout.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Client() { close(); }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What the server sends until it has sent `end` (or closes, or the timeout).
  std::string readUntil(std::string_view end) {
    std::string all;
    char byte;
    while (!all.ends_with(end) && ::recv(fd_, &byte, 1, 0) == 1) {
      all += byte;
    }
    return all;
  }
  // Everything the server sends until it closes (or the timeout).
  std::string readAll() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) {
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

// One worker and one server for all tests: like the process's own, they are never destroyed,
// because the worker's thread runs on.
struct Fixture {
  asio::io_context io;
  Routes handler;
  std::atomic<bool> closing{false};
  HeldMemory held{heldBudget};
  Serving serving{handler, closing, held, asio::ip::tcp::v4()};
  HeldMemory tightHeld{tightBudget};
  Serving tight{handler, closing, tightHeld, asio::ip::tcp::v4()};
  net::Worker worker;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
};
Fixture& fixture() {
  static Fixture& f = *new Fixture;
  return f;
}

class ConnectionTest : public ::testing::Test {
 protected:
  // Connects a client and serves the server's end on the worker.
  Client connect() { return connect(fixture().serving); }
  Client connect(Serving& serving) {
    Fixture& f = fixture();
    asio::ip::tcp::socket client(f.io);
    client.connect(f.acceptor.local_endpoint());
    asio::ip::tcp::socket served(f.io);
    f.acceptor.accept(served);
    served.non_blocking(true);
    asio::post(f.worker.io(), [&f, &serving, fd = served.release()] {
      serveConnection(serving, f.worker, net::UniqueFd(fd), f.worker.connectionTask());
    });
    return Client(client.release());
  }
  // Waits until `done()` holds, within `bound`.
  template <typename Done>
  static bool eventually(Done done, std::chrono::milliseconds bound = 5s) {
    for (auto end = Clock::now() + bound; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
      if (done()) {
        return true;
      }
    }
    return false;
  }
  // Waits until every connection has ended (a connection's task ends just after it), and with
  // `upgraded` left, until that many upgraded connections are all that runs on the worker.
  static bool allEnded(std::size_t upgraded = 0) {
    Fixture& f = fixture();
    return eventually(
        [&] { return f.worker.connectionCount() == 0 && f.worker.tasks() == upgraded; });
  }
  void TearDown() override { EXPECT_TRUE(allEnded()); }
};

TEST_F(ConnectionTest, ServesAndEndsWhenTheClientCloses) {
  Client c = connect();
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(c.readAll().starts_with("HTTP/1.1 200 OK\r\n"));
}

// Clients that end their side (with a FIN or a reset) around the moment the lingering close
// after a refusal ends on its own: the read and the timer then complete together.
TEST_F(ConnectionTest, ClientsClosingAroundTheLingeringDeadline) {
  std::vector<Client> clients;
  std::vector<Clock::time_point> sent;
  for (int i = 0; i < 60; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back().send(refused));
    sent.push_back(Clock::now());
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto offset = std::chrono::microseconds((static_cast<int>(i) % 21 - 10) * 500);
    std::this_thread::sleep_until(sent[i] + lingerTime + offset);
    i % 2 ? clients[i].reset() : clients[i].close();
  }
}

TEST_F(ConnectionTest, ClientClosingBeforeOrAfterTheLingeringDeadline) {
  for (auto wait : {0ms, 100ms, 700ms}) {
    Client c = connect();
    ASSERT_TRUE(c.send(refused));
    std::this_thread::sleep_for(wait);
    c.close();
  }
}

// A client still sending a body far over the discard bound gets the whole reply, and its
// sending is not cut short by a reset.
TEST_F(ConnectionTest, ReplyReachesAClientStillSendingALargeBody) {
  constexpr std::size_t size = 16 << 20;
  Client c = connect();
  ASSERT_TRUE(
      c.send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
  bool sentAll = false;
  std::thread sender([&] {
    const std::string piece(64 * 1024, 'a');
    bool ok = true;
    for (std::size_t left = size; ok && left > 0; left -= piece.size()) {
      ok = c.send(piece);
    }
    sentAll = ok;
    c.shutdownSend();
  });
  std::string reply = c.readAll();
  sender.join();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(sentAll);
}

// A shutdown closes a connection that waits for a request, whether the client is closing it
// at the same moment or not, and leaves one in the middle of a head alone.
TEST_F(ConnectionTest, CloseIdleRacesWithTheClient) {
  net::Worker& worker = fixture().worker;
  Client busy = connect();
  ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\n"));
  std::vector<Client> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(connect());
  }
  std::this_thread::sleep_for(50ms);  // every connection waits in a read
  asio::post(worker.io(), [&worker] { worker.closeIdle(); });
  for (std::size_t i = 0; i < idle.size(); i += 2) {
    idle[i].close();
  }
  for (std::size_t i = 1; i < idle.size(); i += 2) {
    EXPECT_EQ(idle[i].readAll(), "");
  }
  ASSERT_TRUE(busy.send("Host: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(busy.readAll().starts_with("HTTP/1.1 200 OK\r\n"));
}

// A handler that throws ends its own connection only. The worker is held while every client's
// first request arrives, and is in a slow handler while their second ones arrive, so that the
// second ones are read together in one turn of the worker's loop, the throwing one among them.
TEST_F(ConnectionTest, AThrowingHandlerEndsItsOwnConnectionOnly) {
  constexpr std::string_view get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<Client> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(connect());
  }
  std::this_thread::sleep_for(20ms);  // every connection waits in a read
  asio::post(fixture().worker.io(), [] { std::this_thread::sleep_for(50ms); });
  for (std::size_t i = 1; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i].send(get));
  }
  ASSERT_TRUE(clients[0].send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(80ms);
  for (std::size_t i = 1; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i].send(i == 3 ? "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n" : get));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 3) {
      // Its connection ends. Had both its requests come in one read (a slow machine), the
      // reply to the first ends with it, unsent.
      const auto start = Clock::now();
      const std::string all = clients[i].readAll();
      EXPECT_LT(Clock::now() - start, 4s) << "closed, not timed out";
      EXPECT_TRUE(all.empty() || (all.starts_with("HTTP/1.1 200 OK\r\n") &&
                                  all.find("HTTP/", 1) == std::string::npos))
          << all;
      continue;
    }
    EXPECT_TRUE(clients[i].readUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    if (i != 0) {
      EXPECT_TRUE(clients[i].readUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    }
  }
}

// The 101 goes out, the connection and its request are freed while the upgraded task goes on
// with the socket, and a shutdown's closing of idle connections leaves that task alone.
TEST_F(ConnectionTest, HandOverFreesTheConnectionAndStartsTheUpgrade) {
  net::Worker& worker = fixture().worker;
  const int started = upgradesStarted.load();
  Client c = connect();
  ASSERT_TRUE(c.send("GET /upgrade HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = c.readUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_EQ(c.readUntil("\n"), "upgraded\n");
  EXPECT_TRUE(allEnded(1));  // the upgraded connection alone
  EXPECT_EQ(upgradesStarted.load(), started + 1);
  asio::post(worker.io(), [&worker] { worker.closeIdle(); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c.send("x"));
  EXPECT_EQ(c.readAll(), "still here\n");
}

// A client gone before the 101 could be sent never gets what it asked to upgrade to.
TEST_F(ConnectionTest, UpgradeNeverStartsWhenThe101CannotBeSent) {
  const int started = upgradesStarted.load();
  for (int i = 0; i < 5; ++i) {
    Client c = connect();
    ASSERT_TRUE(c.send("GET /slow-upgrade HTTP/1.1\r\nHost: x\r\n\r\n"));
    c.reset();
  }
  EXPECT_TRUE(allEnded());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(upgradesStarted.load(), started);
}

// A request to "/count" of exactly `size` bytes, padded with a header: a GET, or with
// `body`, a PUT whose body (with Content-Length, or chunked) takes most of them.
enum class Body { none, length, chunked };
std::string sizedRequest(std::size_t size, Body body, bool malformed) {
  std::string head = body == Body::none ? "GET" : "PUT";
  head += " /count HTTP/1.1\r\nHost: x\r\n";
  head += malformed ? "X Pad: " : "X-Pad: ";
  const std::size_t fixed = head.size() + 4;  // the pad's line end and the empty line
  if (body == Body::none) {
    return head + std::string(size - fixed, 'a') + "\r\n\r\n";
  }
  // The body takes all but the head and 2 pad bytes; its framing line has a fixed width.
  std::string framing =
      body == Body::chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 0000000\r\n";
  const std::size_t headBytes = fixed + 2 + framing.size();
  std::string payload;
  if (body == Body::chunked) {
    const std::size_t data = size - headBytes - 8 - 2 - 5;  // "%06zx\r\n", "\r\n", "0\r\n\r\n"
    char line[16];
    std::snprintf(line, sizeof line, "%06zx\r\n", data);
    payload = line + std::string(data, 'b') + "\r\n0\r\n\r\n";
  } else {
    payload.assign(size - headBytes, 'b');
    std::snprintf(framing.data() + 16, 8, "%07zu", payload.size());
    framing[23] = '\r';
  }
  return head + "aa\r\n" + framing + "\r\n" + payload;
}

std::string sized(std::size_t size, Body body = Body::none, bool malformed = false) {
  std::string request = sizedRequest(size, body, malformed);
  if (request.size() != size) {
    throw std::logic_error("a request of " + std::to_string(size) + " bytes has " +
                           std::to_string(request.size()));
  }
  return request;
}

struct Exchange {
  std::string name;
  std::string bytes;
  int requests;  // each answered with an empty 200...
  bool refused;  // ... but the last one, refused with a 400
};

// At one less, exactly and one more than each of the sizes where a connection's reads change
// buffers: alone, behind two small requests, with a body that spans the boundary and a request
// behind it, and refused.
std::vector<Exchange> exchangesAtTheBufferBounds() {
  const std::string small = sized(48);
  std::vector<Exchange> all;
  for (std::size_t bound : {firstReadBytes, scratchReadBytes}) {
    for (std::size_t size : {bound - 1, bound, bound + 1}) {
      const std::string at = std::to_string(size);
      all.push_back({"alone " + at, sized(size), 1, false});
      all.push_back({"pipelined " + at, small + small + sized(size - 2 * small.size()), 3, false});
      all.push_back({"length body " + at, sized(size, Body::length) + small, 2, false});
      all.push_back({"chunked body " + at, sized(size, Body::chunked) + small, 2, false});
      all.push_back(
          {"refused " + at, small + sized(size - small.size(), Body::none, true), 2, true});
    }
  }
  return all;
}

// However the bytes arrive (at once, or in two parts with a pause between them), and whether
// or not the client ends its side after them, every complete request gets its reply and one
// call of the handler, before the connection ends.
TEST_F(ConnectionTest, EveryRequestIsAnsweredOnceAcrossTheBufferBounds) {
  for (const Exchange& e : exchangesAtTheBufferBounds()) {
    for (bool split : {false, true}) {
      for (bool halfClose : {false, true}) {
        SCOPED_TRACE(e.name + (split ? ", split" : ", at once") +
                     (halfClose ? ", half-closed" : ""));
        const int before = counted.load();
        Client c = connect();
        if (split) {
          ASSERT_TRUE(c.send(std::string_view(e.bytes).substr(0, e.bytes.size() / 2)));
          std::this_thread::sleep_for(5ms);
          ASSERT_TRUE(c.send(std::string_view(e.bytes).substr(e.bytes.size() / 2)));
        } else {
          ASSERT_TRUE(c.send(e.bytes));
        }
        if (halfClose) {
          c.shutdownSend();
        }
        std::string replies;
        for (int i = 0; i < e.requests; ++i) {
          replies += c.readUntil("\r\n\r\n");
        }
        if (e.refused) {
          replies += c.readAll();
        }
        std::size_t ok = 0;
        for (std::size_t at = 0;
             (at = replies.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos; ++at) {
          ++ok;
        }
        EXPECT_EQ(ok, static_cast<std::size_t>(e.requests - (e.refused ? 1 : 0))) << replies;
        EXPECT_EQ(replies.find("HTTP/1.1 400 Bad Request\r\n") != std::string::npos, e.refused)
            << replies;
        if (halfClose || e.refused) {
          EXPECT_EQ(c.readAll(), "") << "nothing more, then the end";
        }
        EXPECT_EQ(counted.load() - before, e.requests - (e.refused ? 1 : 0));
      }
    }
  }
}

// Unfinished heads charged to a budget that two of them can reach: what fits is held and
// answered once the head ends; when a head needs room, the connection holding the most is
// refused first, like a head over the limit (431, then closed), a small head never while a
// heavier one is held; others are served throughout; and the account is empty once every
// connection has ended.
TEST_F(ConnectionTest, HeldHeadsStayWithinTheBudgetTheHeaviestRefusedFirst) {
  struct Case {
    std::string name;
    std::vector<std::size_t> heads;  // unfinished heads of this many bytes, sent in turn
    std::vector<bool> refused;
  };
  const std::vector<Case> cases = {
      {"heads that fit are held", {100 << 10, 100 << 10}, {false, false}},
      {"the heaviest is refused for a small head", {600 << 10, 4 << 10}, {true, false}},
      {"a head that would hold the most is refused itself", {100 << 10, 700 << 10}, {false, true}},
  };
  HeldMemory& held = fixture().tightHeld;
  // Until the server has read all that was sent: the account holds still.
  auto settled = [&held] {
    std::size_t last = held.held();
    for (int still = 0; still < 5; std::this_thread::sleep_for(10ms)) {
      const std::size_t now = held.held();
      still = now == last ? still + 1 : 0;
      last = now;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Client> clients;
    for (std::size_t size : c.heads) {
      clients.push_back(connect(fixture().tight));
      ASSERT_TRUE(
          clients.back().send("GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(size, 'a')));
      settled();
      EXPECT_LE(held.held(), tightBudget);
    }
    Client other = connect(fixture().tight);
    ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(other.readUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    for (std::size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.refused[i]) {
        EXPECT_TRUE(
            clients[i].readAll().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
      } else {
        ASSERT_TRUE(clients[i].send("\r\n\r\n"));
        EXPECT_TRUE(clients[i].readUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
      }
    }
    clients.clear();
    other.close();
    EXPECT_TRUE(allEnded());
    EXPECT_EQ(held.held(), 0u);
  }
}

}  // namespace
}  // namespace fenwarp::http
