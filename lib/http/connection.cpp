#include "http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/limits.hpp"
#include "http/request_parser.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "net/worker.hpp"

namespace fenwarp::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The smallest read; a head that needs more doubles the buffer.
constexpr std::size_t minRead = 512;
// A buffer larger than this is released while the connection is idle.
constexpr std::size_t idleBufferBytes = 16 * 1024;

void setSocketOptions(net::Socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

std::string_view view(const boost::beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// How a request left the connection: open for the next one, to be closed, or finished with
// (refused and closed, broken, or handed over).
enum class Outcome { keepAlive, close, finished };

// The head of the next request, or why there is none.
struct Head {
  std::size_t length = 0;  // 0: the connection ended
  unsigned refusal = 0;
  std::string_view cause;
};

class Connection : public net::TrackedConnection {
 public:
  Connection(Server& server, net::Worker& worker, net::Socket socket)
      : server_(server), worker_(worker), socket_(std::move(socket)) {
    this->socket = &socket_;
    worker.connections().push_back(*this);
  }

  asio::awaitable<void> run();

 private:
  asio::awaitable<Head> readHead();
  asio::awaitable<bool> readMore();
  asio::awaitable<Outcome> serveRequest(std::size_t headLength);
  asio::awaitable<bool> discardBody(RequestParser& parser);
  asio::awaitable<void> refuse(unsigned status, std::string_view cause);
  asio::awaitable<void> lingerClose();
  asio::awaitable<void> handOver(ResponseWriter& w);

  Server& server_;
  net::Worker& worker_;
  net::Socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string pathStorage_;
  std::vector<Field> fields_;
  std::string out_;
};

asio::awaitable<void> Connection::run() {
  setSocketOptions(socket_);
  while (!server_.closing()) {
    Head head = co_await readHead();
    if (head.refusal != 0) {
      co_await refuse(head.refusal, head.cause);
      co_return;
    }
    if (head.length == 0) {
      break;
    }
    switch (co_await serveRequest(head.length)) {
      case Outcome::keepAlive:
        continue;
      case Outcome::close:
        co_await lingerClose();
        co_return;
      case Outcome::finished:
        co_return;
    }
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<bool> Connection::readMore() {
  std::size_t room = buffer_.capacity() - buffer_.size();
  std::size_t want = room >= minRead ? room : std::max(minRead, buffer_.size());
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want));
  buffer_.commit(n);
  co_return !ec;
}

asio::awaitable<Head> Connection::readHead() {
  HeadScanner scanner;
  for (;;) {
    // Blank lines before a request line are ignored.
    while (view(buffer_).starts_with("\r\n")) {
      buffer_.consume(2);
    }
    if (buffer_.size() > 0) {
      switch (scanner.scan(view(buffer_))) {
        case HeadScanner::Result::complete:
          co_return Head{scanner.length(), 0, {}};
        case HeadScanner::Result::malformed:
          co_return Head{0, 400, "malformed request"};
        case HeadScanner::Result::tooLarge:
          co_return Head{0, 431, "request head too large"};
        case HeadScanner::Result::incomplete:
          break;
      }
    }
    idle = buffer_.size() == 0;
    if (idle) {
      if (server_.closing()) {
        co_return Head{};
      }
      if (buffer_.capacity() > idleBufferBytes) {
        buffer_.shrink_to_fit();
      }
    }
    bool ok = co_await readMore();
    idle = false;
    if (!ok) {
      co_return Head{};
    }
  }
}

asio::awaitable<Outcome> Connection::serveRequest(std::size_t headLength) {
  Request request;
  // The header list keeps its capacity from one request to the next.
  request.headers.swap(fields_);
  request.headers.clear();
  RequestParser parser(request, pathStorage_);
  HeadVerdict verdict = parser.parseHead(view(buffer_).substr(0, headLength));
  if (verdict.status != 0) {
    co_await refuse(verdict.status, verdict.cause);
    co_return Outcome::finished;
  }
  ReplyFraming framing{request.method == "HEAD", request.version, parser.keepAlive()};
  ResponseWriter w;
  // The server-wide OPTIONS request is the layer's own: an empty 200.
  if (request.method != "OPTIONS" || request.target != "*") {
    server_.handler().ServeHTTP(w, request);
  }
  request.context.cancel();
  if (w.handedOver()) {
    co_await handOver(w);
    co_return Outcome::finished;
  }
  // The request's views into the buffer end here.
  fields_.swap(request.headers);
  buffer_.consume(headLength);
  // An unread body is discarded only to keep the connection: a reply that closes it goes out
  // at once, and the lingering close takes what still arrives.
  if (server_.closing()) {
    framing.keepAlive = false;
  }
  if (framing.keepAlive && parser.hasBody()) {
    framing.keepAlive = co_await discardBody(parser);
  }
  out_.clear();
  framing.keepAlive = serializeReply(out_, w.status(), w.headers(), w.body(), framing);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_));
  if (ec) {
    co_return Outcome::finished;
  }
  co_return framing.keepAlive ? Outcome::keepAlive : Outcome::close;
}

asio::awaitable<bool> Connection::discardBody(RequestParser& parser) {
  // A client that waits for "100 Continue" sends no body: the connection cannot be reused.
  if (parser.expectsContinue()) {
    co_return false;
  }
  if (!parser.chunked() && parser.lengthRemaining() > maxDiscardBytes) {
    co_return false;
  }
  std::size_t wireBytes = 0;
  for (;;) {
    std::size_t used = 0;
    auto result = parser.discardBody(view(buffer_), used);
    buffer_.consume(used);
    wireBytes += used;
    // The bound counts the body, however its last bytes arrive; chunk framing gets a bound
    // of its own.
    if (result == RequestParser::BodyResult::error || parser.bodyBytes() > maxDiscardBytes ||
        wireBytes > maxDiscardWireBytes) {
      co_return false;
    }
    if (result == RequestParser::BodyResult::done) {
      co_return true;
    }
    if (!co_await readMore()) {
      co_return false;
    }
  }
}

asio::awaitable<void> Connection::refuse(unsigned status, std::string_view cause) {
  std::string body = std::to_string(status);
  body += ' ';
  body += reasonPhrase(status);
  body += ": ";
  body += cause;
  body += '\n';
  HeaderList headers{{"Content-Type", "text/plain; charset=utf-8"}};
  ReplyFraming framing{false, 11, false};
  out_.clear();
  serializeReply(out_, status, headers, body, framing);
  // A client that is gone needs no answer; the close below happens either way.
  co_await asio::async_write(socket_, asio::buffer(out_));
  co_await lingerClose();
}

asio::awaitable<void> Connection::lingerClose() {
  boost::system::error_code ignored;
  socket_.shutdown(net::Socket::shutdown_send, ignored);
  // Bounded by time, not by bytes: a client still sending a large body must have the time to
  // stop and read the reply, over a slow path too. Each read and its timer are one awaitable:
  // the first to end cancels the other, and both have completed when the await returns, so
  // nothing is left to run on this connection once it is gone.
  const auto end = std::chrono::steady_clock::now() + maxLingerTime;
  net::Timer timer(socket_.get_executor());
  for (;;) {
    timer.expires_at(std::min(std::chrono::steady_clock::now() + lingerTime, end));
    auto read = co_await (socket_.async_read_some(worker_.sink()) || timer.async_wait());
    // The time is over, or the client has ended its side or reset the connection.
    if (read.index() == 1 || std::get<0>(std::get<0>(read))) {
      break;
    }
  }
  socket_.close(ignored);
}

// The hand-over: the request leaves the handler chain here, before what it was upgraded to has
// ended. From the 101 on, what the upgrade started owns the socket alone and reports its own
// failures; the request, its buffers and this connection are freed as soon as this returns.
asio::awaitable<void> Connection::handOver(ResponseWriter& w) {
  out_.clear();
  serializeHead(out_, w.status(), w.headers());
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_));
  Successor next = w.takeSuccessor();
  if (ec || !next) {
    // The client is gone before the hand-over: what it upgraded to never starts.
    boost::system::error_code ignored;
    socket_.close(ignored);
    co_return;
  }
  next(net::Upgraded(std::move(socket_), worker_.task()));
}

}  // namespace

asio::awaitable<void> serveConnection(Server& server, net::Worker& worker, net::Socket socket,
                                      [[maybe_unused]] net::Count::Guard counted) {
  Connection connection(server, worker, std::move(socket));
  co_await connection.run();
}

}  // namespace fenwarp::http
