#include "http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/limits.hpp"
#include "http/request_parser.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "net/spawn.hpp"

namespace fenwarp::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The smallest read of the general path; a head that needs more doubles the buffer.
constexpr std::size_t minRead = 512;

// How many reads of a connection wait in the event loop after a read made at once found
// nothing: such a read costs a system call, and a client that sends slowly would pay it for
// every request.
constexpr std::uint8_t slowClientWaits = 16;

void setSocketOptions(net::Socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  // Reads and writes that would wait return at once: the connection tries the socket first.
  socket.non_blocking(true, ignored);
}

std::string_view view(const boost::beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Blank lines before a request line are ignored.
std::size_t leadingBlankLines(std::string_view input) {
  std::size_t n = 0;
  while (input.substr(n).starts_with("\r\n")) {
    n += 2;
  }
  return n;
}

class Connection;

// What the requests of a worker's connections use in turn, one at a time and only between two
// waits: the bytes of a read that filled a connection's first buffer, the header lines and decoded
// path of the request being served, and its replies. Kept with their capacity, so that a request
// allocates none of them.
class Scratch : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Scratch(asio::execution_context& context) : service(context) {}
  ~Scratch() override;

  std::array<char, 16 * 1024> in;
  std::vector<Field> fields;
  std::string path;
  ResponseWriter::Storage reply;
  std::string out;
  // The connections whose next read waits for the worker's other ready connections, and those
  // being read now.
  std::vector<std::unique_ptr<Connection>> readsDue;
  std::vector<std::unique_ptr<Connection>> reading;

 private:
  void shutdown() override;
};

// How a request left the connection: open for the next one, to be closed, or finished with
// (refused and closed, broken, or handed over).
enum class Outcome { keepAlive, close, finished };

// What the connection does once the replies it holds are sent.
enum class Then { serve, lingerClose, handOver };

// The head of the next request, or why there is none.
struct Head {
  std::size_t length = 0;  // 0: the connection ended, or is idle
  unsigned refusal = 0;
  std::string_view cause;
  bool idle = false;  // nothing is left to read: the connection waits for the next request
};

// The body of a request being discarded to keep the connection, within its bounds.
class BodyDiscard {
 public:
  enum class Result { done, needMore, close };

  explicit BodyDiscard(RequestParser& parser) : parser_(parser) {}

  // Whether the body may be discarded at all.
  bool allowed() const {
    // A client that waits for "100 Continue" sends no body: the connection cannot be reused.
    return !parser_.expectsContinue() &&
           (parser_.chunked() || parser_.lengthRemaining() <= maxDiscardBytes);
  }
  // Takes what `data` holds of the body; `used` is how much of it belonged to the body.
  Result take(std::string_view data, std::size_t& used) {
    auto result = parser_.discardBody(data, used);
    wireBytes_ += used;
    // The bound counts the body, however its last bytes arrive; chunk framing gets a bound
    // of its own.
    if (result == RequestParser::BodyResult::error || parser_.bodyBytes() > maxDiscardBytes ||
        wireBytes_ > maxDiscardWireBytes) {
      return Result::close;
    }
    return result == RequestParser::BodyResult::done ? Result::done : Result::needMore;
  }

 private:
  RequestParser& parser_;
  std::size_t wireBytes_ = 0;
};

// A connection between requests holds its socket and its wait for the client's next bytes:
// no buffer and no coroutine. When bytes arrive, the requests they complete are served at
// once, from the worker's scratch space, and answered with one write; only what has to wait (a
// head or body still arriving, a reply the client reads slowly, a refusal or closing reply with
// its lingering close, a hand-over) goes on in a coroutine, which returns the connection to its
// idle wait once it is done.
//
// Ownership is passed along: the connection belongs to its idle wait, or to the coroutine, or
// to the function serving it at once, and ends with the last of them that lets it go.
class Connection : public net::TrackedConnection {
 public:
  using Owner = std::unique_ptr<Connection>;

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Server& server, net::Worker& worker, net::Socket socket, net::Count::Guard counted)
      : server_(server),
        worker_(worker),
        scratch_(asio::use_service<Scratch>(worker.io())),
        socket_(std::move(socket)),
        counted_(std::move(counted)),
        task_(worker.task()) {
    this->socket = &socket_;
    worker.connections().push_back(*this);
    setSocketOptions(socket_);
  }

  // Waits for the client's next bytes, holding nothing else.
  static void awaitRequest(Owner self);

 private:
  // What only a connection on the general path needs.
  struct Busy {
    boost::beast::flat_buffer buffer;  // read and not yet used
    std::string out;                   // still to send
    Successor successor;               // what takes the connection once `out` is sent
  };

  // Reads the client's next bytes once the worker's other ready connections have been served:
  // by then the client has often sent again, and the read finds bytes instead of an empty
  // socket. One turn of the event loop reads every connection that is due.
  static void readWhenDue(Owner self);
  static void readDue(Scratch& scratch);
  // Reads the client's next bytes and serves them, or waits for them when none has arrived.
  static void readNext(Owner self);
  // The client has sent `n` bytes into first_: serves what it can at once, and leaves the
  // rest to serveWaiting().
  static void onReceived(Owner self, std::size_t n);
  // Serves the complete requests at the start of `input` that need no waiting, appending their
  // replies to `out`. Returns how much of `input` they took, and in `then` what comes after
  // their replies: the next request (the rest of `input`), the lingering close or the hand-over.
  std::size_t serveAtOnce(std::string_view input, std::string& out, Then& then);
  // Sends `out` as far as the socket takes it now, and keeps what it did not take for the
  // general path. Returns false when the client is gone.
  bool writeAtOnce(std::string_view out);
  // The general path, a coroutine that owns the connection until it is idle again or ends.
  static void spawnWaiting(Owner self, Then then);
  // Sends what is left to send, then does `then`, and serves on while the client sends.
  // Returns whether the connection is idle now and waits for the next request.
  asio::awaitable<bool> serveWaiting(Then then);

  asio::awaitable<Head> readHead();
  asio::awaitable<bool> readMore();
  asio::awaitable<Outcome> serveRequest(std::size_t headLength);
  asio::awaitable<bool> discardBody(RequestParser& parser);
  asio::awaitable<bool> writeOut();
  asio::awaitable<void> refuse(unsigned status, std::string_view cause);
  asio::awaitable<void> lingerClose();
  void handOver();
  // A request whose header list is the scratch space's, with its capacity.
  Request borrowRequest();
  // Gives the request's header list back to the scratch space: its views end here.
  void giveBack(Request& request) { scratch_.fields.swap(request.headers); }
  // Calls the handler for `request`, or answers the server-wide OPTIONS request itself (an
  // empty 200), then ends the request and gives its header list back.
  void respond(ResponseWriter& w, Request& request);
  // Appends the error reply of a refusal to `out`.
  static void serializeRefusal(std::string& out, unsigned status, std::string_view cause);
  Busy& busy() {
    if (!busy_) {
      busy_ = std::make_unique<Busy>();
    }
    return *busy_;
  }

  // Reads that wait in the event loop before one is made at once. First, so that it takes
  // the room left after the base's flag.
  std::uint8_t waitsLeft_ = 0;
  Server& server_;
  net::Worker& worker_;
  Scratch& scratch_;
  net::Socket socket_;
  net::Count::Guard counted_;  // among the server's connections
  net::Count::Guard task_;     // among the worker's tasks
  std::unique_ptr<Busy> busy_;
  // The first bytes of each request land here and are served from here: most requests fit,
  // and an idle connection holds no other buffer.
  std::array<char, 256> first_;
};

void Connection::awaitRequest(Owner self) {
  Connection& c = *self;
  if (c.server_.closing()) {
    return;  // a shutdown closes idle connections
  }
  c.busy_.reset();
  c.idle = true;
  c.socket_.async_read_some(
      asio::buffer(c.first_),
      [self = std::move(self)](const boost::system::error_code& ec, std::size_t n) mutable {
        self->idle = false;
        if (!ec) {
          onReceived(std::move(self), n);
        }
      });
}

void Connection::readWhenDue(Owner self) {
  Scratch& s = self->scratch_;
  if (s.readsDue.empty()) {
    asio::post(self->worker_.io(), [&s] { readDue(s); });
  }
  s.readsDue.push_back(std::move(self));
}

void Connection::readDue(Scratch& s) {
  s.reading.swap(s.readsDue);
  std::size_t next = 0;
  try {
    while (next < s.reading.size()) {
      readNext(std::move(s.reading[next++]));
    }
  } catch (...) {
    // What escapes one connection's handler ends that connection only: the others are due
    // again in the loop's next turn.
    while (next < s.reading.size()) {
      readWhenDue(std::move(s.reading[next++]));
    }
    s.reading.clear();
    throw;
  }
  s.reading.clear();
}

void Connection::readNext(Owner self) {
  Connection& c = *self;
  if (c.server_.closing()) {
    return;  // a shutdown closes idle connections
  }
  if (c.waitsLeft_ > 0) {
    --c.waitsLeft_;
    awaitRequest(std::move(self));
    return;
  }
  c.busy_.reset();
  // A read of its own rather than the event loop's, which would take the same system call and
  // another turn of the loop before the bytes are served.
  boost::system::error_code ec;
  const std::size_t n = c.socket_.read_some(asio::buffer(c.first_), ec);
  if (!ec) {
    onReceived(std::move(self), n);
  } else if (ec == asio::error::would_block) {
    // A client that had not sent yet is taken for one that sends slowly: its next reads wait
    // in the event loop, whose read tries the socket once before it waits.
    c.waitsLeft_ = slowClientWaits;
    awaitRequest(std::move(self));
  }
}

void Connection::onReceived(Owner self, std::size_t n) {
  Connection& c = *self;
  if (c.server_.closing()) {
    return;
  }
  Scratch& s = c.scratch_;
  std::string_view input(c.first_.data(), n);
  if (n == c.first_.size()) {
    // The request may go on: take what else has arrived, after what first_ holds.
    std::copy_n(c.first_.data(), n, s.in.data());
    boost::system::error_code ec;
    n += c.socket_.read_some(asio::buffer(s.in.data() + n, s.in.size() - n), ec);
    if (ec && ec != asio::error::would_block) {
      return;  // the client has reset the connection
    }
    input = {s.in.data(), n};
  }
  s.out.clear();
  Then then = Then::serve;
  const std::size_t used = c.serveAtOnce(input, s.out, then);
  if (used < input.size()) {
    // The rest of a request that is still arriving, or that the general path serves.
    auto& buffer = c.busy().buffer;
    buffer.commit(
        asio::buffer_copy(buffer.prepare(input.size() - used), asio::buffer(input.substr(used))));
  }
  if (!c.writeAtOnce(s.out)) {
    return;  // the client is gone
  }
  const bool sent = !c.busy_ || c.busy_->out.empty();
  if (sent && then == Then::serve && used == input.size()) {
    readWhenDue(std::move(self));
  } else if (sent && then == Then::handOver) {
    c.handOver();
  } else {
    spawnWaiting(std::move(self), then);
  }
}

std::size_t Connection::serveAtOnce(std::string_view input, std::string& out, Then& then) {
  std::size_t used = 0;
  while (then == Then::serve && used < input.size()) {
    const std::size_t start = used + leadingBlankLines(input.substr(used));
    HeadScanner scanner;
    if (start == input.size() ||
        scanner.scan(input.substr(start)) != HeadScanner::Result::complete) {
      return start;  // incomplete, or refused by the general path
    }
    std::string_view rest = input.substr(start + scanner.length());
    Request request = borrowRequest();
    RequestParser parser(request, scratch_.path);
    HeadVerdict verdict = parser.parseHead(input.substr(start, scanner.length()));
    if (verdict.status != 0) {
      giveBack(request);
      serializeRefusal(out, verdict.status, verdict.cause);
      then = Then::lingerClose;
      return input.size();  // what follows a refused request is never read
    }
    ReplyFraming framing{request.method == "HEAD", request.version, parser.keepAlive()};
    if (server_.closing()) {
      framing.keepAlive = false;
    }
    // A body is discarded here only when it has arrived whole; else the general path reads it.
    std::size_t bodyLength = 0;
    if (framing.keepAlive && parser.hasBody()) {
      BodyDiscard body(parser);
      auto result = body.allowed() ? body.take(rest, bodyLength) : BodyDiscard::Result::close;
      if (result == BodyDiscard::Result::needMore) {
        giveBack(request);
        return start;
      }
      framing.keepAlive = result == BodyDiscard::Result::done;
    }
    ResponseWriter w(std::move(scratch_.reply));
    respond(w, request);
    if (w.handedOver()) {
      serializeHead(out, w.status(), w.headers());
      busy().successor = w.takeSuccessor();
      scratch_.reply = std::move(w).release();
      then = Then::handOver;
      return input.size();  // what follows is the upgraded protocol's, and never read
    }
    framing.keepAlive = serializeReply(out, w.status(), w.headers(), w.body(), framing);
    scratch_.reply = std::move(w).release();
    used = start + scanner.length() + bodyLength;
    if (!framing.keepAlive) {
      then = Then::lingerClose;
      return input.size();  // the lingering close takes what still arrives
    }
  }
  return used;
}

bool Connection::writeAtOnce(std::string_view out) {
  boost::system::error_code ec;
  const std::size_t n = out.empty() ? 0 : socket_.write_some(asio::buffer(out), ec);
  if (ec && ec != asio::error::would_block) {
    return false;
  }
  if (n < out.size()) {
    busy().out.assign(out.substr(n));
  }
  return true;
}

void Connection::spawnWaiting(Owner self, Then then) {
  Connection& c = *self;
  c.busy();  // the general path's state, until the connection is idle again
  net::spawn(c.worker_.io(), c.serveWaiting(then), "connection ended",
             [self = std::move(self)](bool idle) mutable {
               if (idle) {
                 awaitRequest(std::move(self));
               }
             });
}

asio::awaitable<bool> Connection::serveWaiting(Then then) {
  const bool sent = co_await writeOut();
  if (!sent) {
    co_return false;
  }
  switch (then) {
    case Then::handOver:
      handOver();
      co_return false;
    case Then::lingerClose:
      co_await lingerClose();
      co_return false;
    case Then::serve:
      break;
  }
  while (!server_.closing()) {
    Head head = co_await readHead();
    if (head.idle) {
      co_return true;
    }
    if (head.refusal != 0) {
      co_await refuse(head.refusal, head.cause);
      co_return false;
    }
    if (head.length == 0) {
      break;
    }
    const Outcome outcome = co_await serveRequest(head.length);
    switch (outcome) {
      case Outcome::keepAlive:
        continue;
      case Outcome::close:
        co_await lingerClose();
        co_return false;
      case Outcome::finished:
        co_return false;
    }
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
  co_return false;
}

asio::awaitable<bool> Connection::readMore() {
  boost::beast::flat_buffer& buffer = busy_->buffer;
  std::size_t room = buffer.capacity() - buffer.size();
  std::size_t want = room >= minRead ? room : std::max(minRead, buffer.size());
  auto [ec, n] = co_await socket_.async_read_some(buffer.prepare(want));
  buffer.commit(n);
  co_return !ec;
}

asio::awaitable<Head> Connection::readHead() {
  HeadScanner scanner;
  for (;;) {
    busy_->buffer.consume(leadingBlankLines(view(busy_->buffer)));
    if (busy_->buffer.size() == 0) {
      co_return Head{.length = 0, .refusal = 0, .cause = {}, .idle = true};
    }
    switch (scanner.scan(view(busy_->buffer))) {
      case HeadScanner::Result::complete:
        co_return Head{scanner.length(), 0, {}};
      case HeadScanner::Result::malformed:
        co_return Head{0, 400, "malformed request"};
      case HeadScanner::Result::tooLarge:
        co_return Head{0, 431, "request head too large"};
      case HeadScanner::Result::incomplete:
        break;
    }
    const bool read = co_await readMore();
    if (!read) {
      co_return Head{};
    }
  }
}

asio::awaitable<Outcome> Connection::serveRequest(std::size_t headLength) {
  Request request = borrowRequest();
  RequestParser parser(request, scratch_.path);
  HeadVerdict verdict = parser.parseHead(view(busy_->buffer).substr(0, headLength));
  if (verdict.status != 0) {
    giveBack(request);
    co_await refuse(verdict.status, verdict.cause);
    co_return Outcome::finished;
  }
  ReplyFraming framing{request.method == "HEAD", request.version, parser.keepAlive()};
  ResponseWriter w;
  respond(w, request);
  if (w.handedOver()) {
    busy_->out.clear();
    serializeHead(busy_->out, w.status(), w.headers());
    busy_->successor = w.takeSuccessor();
    const bool sent = co_await writeOut();
    if (sent) {
      handOver();
    }
    co_return Outcome::finished;
  }
  busy_->buffer.consume(headLength);
  // An unread body is discarded only to keep the connection: a reply that closes it goes out
  // at once, and the lingering close takes what still arrives.
  if (server_.closing()) {
    framing.keepAlive = false;
  }
  if (framing.keepAlive && parser.hasBody()) {
    framing.keepAlive = co_await discardBody(parser);
  }
  busy_->out.clear();
  framing.keepAlive = serializeReply(busy_->out, w.status(), w.headers(), w.body(), framing);
  const bool sent = co_await writeOut();
  if (!sent) {
    co_return Outcome::finished;
  }
  co_return framing.keepAlive ? Outcome::keepAlive : Outcome::close;
}

asio::awaitable<bool> Connection::discardBody(RequestParser& parser) {
  BodyDiscard body(parser);
  if (!body.allowed()) {
    co_return false;
  }
  for (;;) {
    std::size_t used = 0;
    auto result = body.take(view(busy_->buffer), used);
    busy_->buffer.consume(used);
    if (result != BodyDiscard::Result::needMore) {
      co_return result == BodyDiscard::Result::done;
    }
    const bool read = co_await readMore();
    if (!read) {
      co_return false;
    }
  }
}

asio::awaitable<bool> Connection::writeOut() {
  if (busy_->out.empty()) {
    co_return true;
  }
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(busy_->out));
  busy_->out.clear();
  if (ec) {
    // The client is gone: the close below is all that is left to do.
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  co_return !ec;
}

Request Connection::borrowRequest() {
  Request request;
  request.headers.swap(scratch_.fields);
  request.headers.clear();
  return request;
}

void Connection::respond(ResponseWriter& w, Request& request) {
  if (request.method != "OPTIONS" || request.target != "*") {
    server_.handler().ServeHTTP(w, request);
  }
  request.context.cancel();
  giveBack(request);
}

void Connection::serializeRefusal(std::string& out, unsigned status, std::string_view cause) {
  std::string body = std::to_string(status);
  body += ' ';
  body += reasonPhrase(status);
  body += ": ";
  body += cause;
  body += '\n';
  HeaderList headers{{"Content-Type", "text/plain; charset=utf-8"}};
  ReplyFraming framing{false, 11, false};
  serializeReply(out, status, headers, body, framing);
}

asio::awaitable<void> Connection::refuse(unsigned status, std::string_view cause) {
  busy_->out.clear();
  serializeRefusal(busy_->out, status, cause);
  // A client that is gone needs no answer; the close happens either way.
  const bool sent = co_await writeOut();
  if (sent) {
    co_await lingerClose();
  }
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

// The hand-over, once the reply head is out: the request left the handler chain before what it
// was upgraded to has ended. From here on, what the upgrade started owns the socket alone and
// reports its own failures; the request, its buffers and this connection are freed as soon as
// their owner lets the connection go.
void Connection::handOver() {
  if (Successor next = std::move(busy().successor)) {
    next(net::Upgraded(std::move(socket_), worker_.task()));
  }
}

Scratch::~Scratch() = default;

void Scratch::shutdown() {
  // The connections end while the event loop they are registered with still exists.
  readsDue.clear();
}

}  // namespace

void serveConnection(Server& server, net::Worker& worker, net::Socket socket,
                     net::Count::Guard counted) {
  asio::post(worker.io(), [&server, &worker, socket = std::move(socket),
                           counted = std::move(counted)]() mutable {
    Connection::awaitRequest(
        std::make_unique<Connection>(server, worker, std::move(socket), std::move(counted)));
  });
}

}  // namespace fenwarp::http
