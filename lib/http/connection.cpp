#include "http/connection.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/body_discard.hpp"
#include "http/paged_allocator.hpp"
#include "http/request_parser.hpp"
#include "http/response_writer.hpp"
#include "net/per_worker.hpp"
#include "net/spawn.hpp"

// GCC 12 corrupted a coroutine frame that tested a `co_await` inside an `if` condition: in the
// coroutines here, every awaited result is named first and tested after.

namespace fenwarp::http {
namespace {

namespace asio = boost::asio;

// The smallest read of the waiting state; a head that needs more doubles the buffer. A body
// being discarded is read in larger pieces: its bytes are dropped as they come.
constexpr std::size_t minRead = 512;
constexpr std::size_t discardRead = 4096;

// How many reads of a connection wait in the event loop after a read made at once found
// nothing: such a read costs a system call, and a client that sends slowly would pay it for
// every request.
constexpr std::uint8_t slowClientWaits = 16;

// What a connection holds of a head or body still arriving.
using HeldBuffer = boost::beast::basic_flat_buffer<PagedAllocator<char>>;

std::string_view view(const HeldBuffer& buffer) {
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

// How a connection whose last reply is written ends: lingering, so that bytes the client still
// sends cannot turn the close into a reset that loses the reply; at once when the client has
// ended its side, as nothing can follow.
Next closeAfterReplies(Tail tail) {
  return tail == Tail::ended ? Next::close : Next::lingerClose;
}

// Appends the error reply of a refused head to `out`.
void serializeRefusal(std::string& out, unsigned status, std::string_view cause) {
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

// Frames `w`'s reply after the replies of this call and gives its storage back. Returns whether
// the connection stays open after it.
bool frameReply(Scratch::Lease& scratch, ResponseWriter& w, const ReplyFraming& framing) {
  const bool open = serializeReply(scratch.out(), w.status(), w.headers(), w.body(), framing);
  scratch.giveBack(std::move(w).release());
  return open;
}

// One round of the lingering close: a read of what the client still sends, raced against
// `timer`. The first of the two to complete cancels the other, and the round ends only once both
// have completed, so that neither can run after the connection is gone. Ends with whether the
// read came first, with bytes.
struct LingerRound {
  net::Socket& socket;
  net::Timer& timer;
  asio::mutable_buffer sink;

  template <typename Handler>
  struct Race {
    explicit Race(Handler h) : handler(std::move(h)) {}

    Handler handler;
    std::optional<bool> readFirst;  // decided by the first completion
    int pending = 2;

    // Both completions run on the worker's loop, the awaiting coroutine's own: the last of them
    // resumes it.
    void completed(bool read) {
      if (!readFirst) {
        readFirst = read;
      }
      if (--pending == 0) {
        std::move(handler)(*readFirst);
      }
    }
  };

  template <typename Handler>
  void operator()(Handler handler) const {
    auto race = std::make_shared<Race<Handler>>(std::move(handler));
    socket.async_read_some(
        sink, [race, &timer = timer](const boost::system::error_code& ec, std::size_t) {
          timer.cancel();
          race->completed(!ec);
        });
    timer.async_wait([race, &socket = socket](const boost::system::error_code&) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
      race->completed(false);
    });
  }
};

asio::awaitable<bool> lingerRound(net::Socket& socket, net::Timer& timer,
                                  asio::mutable_buffer sink) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      LingerRound{socket, timer, sink}, asio::use_awaitable);
}

// A reply held while the body of its request arrives, framed once the body has been discarded
// or the discard has failed.
struct HeldReply {
  BodyDiscard body;
  ResponseWriter writer;
  ReplyFraming framing;
};

}  // namespace

// What a connection holds only while it waits.
struct Connection::Waiting {
  Waiting(HeldMemory& account, int fd) : held(account, fd) {}

  // Read and not yet served: a head within its limit and one read more, so that the buffer's
  // doubling stops short of twice the limit.
  HeldBuffer in{maxHeadBytes + discardRead};
  std::string out;                // served and not yet sent
  HeadScanner head;               // the head at the start of `in`, as scanned so far
  std::optional<HeldReply> body;  // the body at the start of `in`, and the reply held for it
  Successor successor;            // what takes the connection once `out` is sent
  // What `in` and `out` take, in the account; declared last, so that it leaves the account
  // before they are freed.
  HeldMemory::Holder held;

  // Whether a request is under way: part of its head or body has arrived, or is still due.
  bool pending() const { return in.size() > 0 || body.has_value(); }
  void keep(std::string_view bytes) {
    in.commit(asio::buffer_copy(in.prepare(bytes.size()), asio::buffer(bytes)));
  }
};

// The connections of a worker whose next read is due in the loop's next turn, read together.
class Connection::DueReads {
 public:
  explicit DueReads(asio::io_context& io) : io_(io) {}

  void add(Owner connection) {
    if (due_.empty()) {
      asio::post(io_, [this] { readAll(); });
    }
    due_.push_back(std::move(connection));
  }

  // The connections end while the event loop they are registered with still exists.
  void shutdown() { due_.clear(); }

 private:
  void readAll() {
    reading_.swap(due_);
    std::size_t next = 0;
    try {
      while (next < reading_.size()) {
        readNext(std::move(reading_[next++]));
      }
    } catch (...) {
      // What escapes one connection's handler ends that connection only: the others are due
      // again in the loop's next turn.
      while (next < reading_.size()) {
        add(std::move(reading_[next++]));
      }
      reading_.clear();
      throw;
    }
    reading_.clear();
  }

  asio::io_context& io_;
  std::vector<Owner> due_;
  std::vector<Owner> reading_;
};

// What the connections of a worker share: the scratch space that serves their requests, and
// their due reads. Found once for each connection, as the lookup takes a lock.
struct Connection::Shared {
  explicit Shared(asio::io_context& io) : dueReads(io) {}

  // As the worker's event loop shuts down.
  void shutdown() { dueReads.shutdown(); }

  Scratch scratch;
  DueReads dueReads;
};

Connection::Connection(Serving& serving, net::Worker& worker, net::UniqueFd fd,
                       net::Count::Guard task)
    : serving_(serving),
      worker_(worker),
      shared_(net::perWorker<Shared>(worker.io())),
      fd_(std::move(fd)),
      socket_(worker.executor()),
      task_(std::move(task)) {
  descriptor = fd_.get();
  worker.connections().push_back(*this);
}

Connection::~Connection() = default;

Connection::Waiting& Connection::waiting() {
  if (!waiting_) {
    waiting_ = std::make_unique<Waiting>(serving_.held, descriptor);
  }
  return *waiting_;
}

bool Connection::readsOn() const {
  return !serving_.closing.load(std::memory_order_relaxed);
}

bool Connection::adopt() {
  if (socket_.is_open()) {
    return true;
  }
  worker_.reserveDescriptorState();
  boost::system::error_code ec;
  socket_.assign(serving_.protocol, fd_.get(), ec);
  if (ec) {
    return false;
  }
  fd_.release();
  return true;
}

void Connection::readFirst(Owner self) {
  self->idle = true;
  if (self->worker_.poller().watchOnce(self->descriptor, *self)) {
    self.release();  // owned by its watch until ready() takes it back
  }
}

void Connection::ready(std::uint32_t) {
  Owner self(this);
  idle = false;
  if (!readsOn()) {
    return;  // a shutdown ends idle connections
  }
  const std::optional<std::ptrdiff_t> n = receive(first_.data(), first_.size());
  if (!n) {
    idleRead(std::move(self));  // woken for nothing: waits in the event loop from here on
  } else if (*n > 0) {
    received(std::move(self), static_cast<std::size_t>(*n));
  }
  // Else the client is gone.
}

void Connection::idleRead(Owner self) {
  if (!self->readsOn() || !self->adopt()) {
    return;  // a shutdown closes idle connections
  }
  self->waiting_.reset();
  self->idle = true;
  // Named before the completion takes its owner.
  net::Socket& socket = self->socket_;
  const auto first = asio::buffer(self->first_);
  socket.async_read_some(
      first, [self = std::move(self)](const boost::system::error_code& ec, std::size_t n) mutable {
        self->idle = false;
        if (!ec && n > 0) {
          received(std::move(self), n);
        }
      });
}

void Connection::readWhenDue(Owner self) {
  self->waiting_.reset();
  self->idle = true;  // a shutdown may close it while it waits for its turn
  self->shared_.dueReads.add(std::move(self));
}

void Connection::readNext(Owner self) {
  self->idle = false;
  if (self->waitsLeft_ > 0) {
    --self->waitsLeft_;
    idleRead(std::move(self));
    return;
  }
  // A read of its own rather than the event loop's, which would take the same system call and
  // another turn of the loop before the bytes are served.
  const std::optional<std::ptrdiff_t> n = self->receive(self->first_.data(), self->first_.size());
  if (!n) {
    // A client that had not sent yet is taken for one that sends slowly: its next reads wait
    // in the event loop, whose read tries the socket once before it waits.
    self->waitsLeft_ = slowClientWaits;
    idleRead(std::move(self));
  } else if (*n > 0 && self->readsOn()) {
    received(std::move(self), static_cast<std::size_t>(*n));
  }
  // Else the client is gone, or a shutdown ended the connection while it was due.
}

std::optional<std::ptrdiff_t> Connection::receive(char* data, std::size_t size) {
  // MSG_DONTWAIT: never waits, whatever mode the socket is in (one the listener accepted is
  // non-blocking already).
  const ssize_t n = ::recv(descriptor, data, size, MSG_DONTWAIT);
  if (n >= 0) {
    return n;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return std::nullopt;
  }
  return -1;
}

void Connection::received(Owner self, std::size_t n) {
  std::optional<Next> next;
  {
    Scratch::Lease scratch(self->shared_.scratch);
    std::string_view input(self->first_.data(), n);
    Tail tail = Tail::drained;
    if (n == self->first_.size()) {
      // The request may go on: take what else has arrived, after what first_ holds.
      const std::span<char> in = scratch.in();
      std::copy_n(self->first_.data(), n, in.data());
      const std::optional<std::ptrdiff_t> more = self->receive(in.data() + n, in.size() - n);
      if (more && *more < 0) {
        return;  // the client has reset the connection
      }
      // A client that ends its side right after its requests still gets their replies.
      n += static_cast<std::size_t>(more.value_or(0));
      tail = more == 0 ? Tail::ended : n == in.size() ? Tail::unknown : Tail::drained;
      input = {in.data(), n};
    }
    next = self->serveAndSend(scratch, input, tail);
  }
  if (next) {
    proceed(std::move(self), *next);
  }
  // Else the client is gone.
}

Connection::Step Connection::step(Next next) const {
  if (waiting_ && !waiting_->out.empty()) {
    return Step::wait;  // a slow reader: the replies go out first
  }
  switch (next) {
    case Next::read:
      // The next request, in the loop's next turn; or the rest of one under way, waited for.
      return waiting_ && waiting_->pending() ? Step::wait : Step::dueRead;
    case Next::close:
      return Step::close;
    case Next::lingerClose:
      return Step::wait;
    case Next::handOver:
      return Step::handOver;
  }
  return Step::close;
}

void Connection::proceed(Owner self, Next next) {
  switch (self->step(next)) {
    case Step::dueRead:
      readWhenDue(std::move(self));
      break;
    case Step::wait:
      startWaiting(std::move(self), next);
      break;
    case Step::handOver:
      self->handOver();
      break;
    case Step::close:
      break;  // the replies are out, and the connection closes as it ends here
  }
}

Connection::Served Connection::serve(Scratch::Lease& scratch, std::string_view input, Tail tail) {
  std::size_t used = 0;
  if (waiting_ && waiting_->body) {
    HeldReply& held = *waiting_->body;
    const BodyDiscard::Result result = held.body.take(input, used);
    if (result == BodyDiscard::Result::needMore && tail != Tail::ended) {
      return {used, Next::read};
    }
    held.framing.keepAlive = result == BodyDiscard::Result::done;
    const bool open = frameReply(scratch, held.writer, held.framing);
    waiting_->body.reset();
    if (!open) {
      return {input.size(), closeAfterReplies(tail)};
    }
  }
  while (used < input.size()) {
    const std::size_t start = used + leadingBlankLines(input.substr(used));
    if (start == input.size()) {
      used = start;
      break;
    }
    // A head kept scanned so far begins where this one does: the bytes before it were used,
    // and blank lines are skipped only before a head that has scanned nothing yet.
    HeadScanner scanner = waiting_ ? std::exchange(waiting_->head, {}) : HeadScanner{};
    switch (scanner.scan(input.substr(start))) {
      case HeadScanner::Result::incomplete:
        if (tail == Tail::ended) {
          return {input.size(), Next::close};  // a head that will never end gets no reply
        }
        waiting().head = scanner;
        return {start, Next::read};
      case HeadScanner::Result::malformed:
        serializeRefusal(scratch.out(), 400, "malformed request");
        return {input.size(), closeAfterReplies(tail)};
      case HeadScanner::Result::tooLarge:
        serializeRefusal(scratch.out(), 431, "request head too large");
        return {input.size(), closeAfterReplies(tail)};
      case HeadScanner::Result::complete:
        break;
    }
    const std::string_view head = input.substr(start, scanner.length());
    const Served one = serveRequest(scratch, head, input.substr(start + head.size()), tail);
    if (one.next != Next::read) {
      return {input.size(), one.next};  // what follows is never read as requests
    }
    used = start + head.size() + one.used;
    if (waiting_ && waiting_->body) {
      return {used, Next::read};  // its body is still arriving
    }
  }
  return {used, tail == Tail::ended ? Next::close : Next::read};
}

Connection::Served Connection::serveRequest(Scratch::Lease& scratch, std::string_view head,
                                            std::string_view rest, Tail tail) {
  ResponseWriter w(scratch.takeReply());
  ReplyFraming framing;
  bool clientCloses = false;
  std::optional<BodyDiscard> body;
  {
    // The request, its views and its context end with this block, when the handler returns.
    Scratch::LentRequest request(scratch);
    RequestParser parser(*request, request.pathStorage());
    const HeadVerdict verdict = parser.parseHead(head);
    if (verdict.status != 0) {
      scratch.giveBack(std::move(w).release());
      serializeRefusal(scratch.out(), verdict.status, verdict.cause);
      return {0, closeAfterReplies(tail)};
    }
    clientCloses = !parser.keepAlive();
    framing = {request->method == "HEAD", request->version, !clientCloses && readsOn()};
    if (parser.hasBody()) {
      body.emplace(parser);
    }
    respond(w, *request);
  }
  if (w.handedOver()) {
    serializeHead(scratch.out(), w.status(), w.headers());
    waiting().successor = w.takeSuccessor();
    scratch.giveBack(std::move(w).release());
    return {0, Next::handOver};  // what follows is the upgraded protocol's
  }
  std::size_t used = 0;
  if (body) {
    // An unread body is discarded only to keep the connection: a reply that closes it goes out
    // at once, and the lingering close takes what still arrives.
    const BodyDiscard::Result result =
        framing.keepAlive ? body->take(rest, used) : BodyDiscard::Result::close;
    if (result == BodyDiscard::Result::needMore && tail != Tail::ended) {
      waiting().body.emplace(HeldReply{std::move(*body), std::move(w), framing});
      return {used, Next::read};
    }
    framing.keepAlive = result == BodyDiscard::Result::done;
  }
  if (frameReply(scratch, w, framing)) {
    return {used, Next::read};
  }
  // The close needs no lingering when the client asked for it and sent no body and nothing
  // after its head: a client that closes sends no further request. (A body is never read for a
  // reply that closes.)
  const bool last = clientCloses && !body && rest.empty() && tail == Tail::drained;
  return {used, last ? Next::close : closeAfterReplies(tail)};
}

void Connection::respond(ResponseWriter& w, Request& request) {
  if (request.method != "OPTIONS" || request.target != "*") {
    serving_.handler.ServeHTTP(w, request);
  }
  request.context.cancel();
}

std::optional<Next> Connection::serveAndSend(Scratch::Lease& scratch, std::string_view input,
                                             Tail tail) {
  const Served served = serve(scratch, input, tail);
  // What the requests left of `input` begins one still arriving: it waits in the waiting state's
  // buffer, where it is already when `input` is that buffer's.
  if (waiting_ && input.data() == view(waiting_->in).data()) {
    waiting_->in.consume(served.used);
  } else if (served.used < input.size()) {
    waiting().keep(input.substr(served.used));
  }
  if (!sendAtOnce(scratch.out())) {
    return std::nullopt;
  }
  return charge() ? served.next : refuseForMemory();
}

bool Connection::sendAtOnce(std::string_view out) {
  assert((!waiting_ || waiting_->out.empty()) && "earlier replies are sent first");
  if (out.empty()) {
    return true;
  }
  const ssize_t sent = ::send(descriptor, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return false;
  }
  const std::size_t n = sent < 0 ? 0 : static_cast<std::size_t>(sent);
  if (n < out.size()) {
    waiting().out.assign(out.substr(n));
  }
  return true;
}

bool Connection::charge() {
  if (!waiting_) {
    return true;
  }
  Waiting& w = *waiting_;
  return w.held.hold(w.in.capacity() + w.out.capacity());
}

Next Connection::refuseForMemory() {
  Waiting& w = *waiting_;
  const bool sending = !w.out.empty();
  w.in = {};
  w.body.reset();
  w.head = {};
  w.out = {};
  w.held.hold(0);  // freed: the room it was refused for is there now
  if (sending) {
    return Next::close;  // a slow reader holding the most: no refusal can follow its replies
  }
  serializeRefusal(w.out, 431, "request head too large");
  return Next::lingerClose;
}

void Connection::startWaiting(Owner self, Next next) {
  if (!self->adopt()) {
    return;
  }
  Connection& c = *self;
  c.waiting();  // until nothing is left to wait for
  // The task refers to the connection: it is made before its owner moves into the completion.
  asio::awaitable<std::optional<Next>> task = c.wait(next);
  net::spawn(c.worker_.io(), std::move(task), "http: connection ended",
             [self = std::move(self)](std::optional<Next> next) mutable {
               if (next) {
                 proceed(std::move(self), *next);
               }
             });
}

asio::awaitable<std::optional<Next>> Connection::wait(Next next) {
  for (;;) {
    const bool sent = co_await sendWaiting();
    if (!sent) {
      co_return std::nullopt;
    }
    if (next == Next::lingerClose) {
      co_await lingerClose();
      co_return std::nullopt;
    }
    if (step(next) != Step::wait) {
      co_return next;
    }
    // A request under way: its next bytes.
    const std::optional<Tail> tail = co_await readMore();
    if (!tail) {
      close();  // the client has reset the connection
      co_return std::nullopt;
    }
    const std::optional<Next> served = serveWaiting(*tail);
    if (!served) {
      co_return std::nullopt;
    }
    next = *served;
  }
}

std::optional<Next> Connection::serveWaiting(Tail tail) {
  if (waiting_->held.refused()) {
    return refuseForMemory();  // to make room for another connection
  }
  Scratch::Lease scratch(shared_.scratch);
  return serveAndSend(scratch, view(waiting_->in), tail);
}

asio::awaitable<std::optional<Tail>> Connection::readMore() {
  Waiting& w = *waiting_;
  HeldBuffer& in = w.in;
  const std::size_t least = w.body ? discardRead : minRead;
  const std::size_t room = in.capacity() - in.size();
  const std::size_t want =
      std::min(room >= least ? room : std::max(least, in.size()), in.max_size() - in.size());
  const auto buffer = in.prepare(want);
  if (!charge()) {
    co_return Tail::ended;  // refused: serveWaiting() answers so
  }
  auto [ec, n] = co_await socket_.async_read_some(buffer);
  in.commit(n);
  if (ec == asio::error::eof || w.held.refused()) {
    co_return Tail::ended;
  }
  if (ec) {
    co_return std::nullopt;
  }
  co_return n == want ? Tail::unknown : Tail::drained;
}

asio::awaitable<bool> Connection::sendWaiting() {
  if (waiting_->out.empty()) {
    co_return true;
  }
  waiting_->held.sending(true);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(waiting_->out));
  waiting_->held.sending(false);
  waiting_->out.clear();
  if (ec) {
    close();  // the client is gone: the close is all that is left to do
  }
  co_return !ec;
}

asio::awaitable<void> Connection::lingerClose() {
  boost::system::error_code ignored;
  socket_.shutdown(net::Socket::shutdown_send, ignored);
  // Bounded by time, not by bytes: a client still sending a large body must have the time to
  // stop and read the reply, over a slow path too. Each read and its timer are one round
  // (lingerRound), which ends once both have completed: nothing is left to run on this
  // connection once it is gone.
  const auto end = std::chrono::steady_clock::now() + maxLingerTime;
  net::Timer timer(socket_.get_executor());
  for (;;) {
    timer.expires_at(std::min(std::chrono::steady_clock::now() + lingerTime, end));
    const bool more = co_await lingerRound(socket_, timer, worker_.sink());
    // Else the time is over, or the client has ended its side or reset the connection.
    if (!more) {
      break;
    }
  }
  close();
}

// The hand-over, once the reply head is out: the request left the handler chain before what it
// was upgraded to has ended. From here on, what the upgrade started owns the socket alone and
// reports its own failures; this connection is freed as soon as its owner lets it go.
void Connection::handOver() {
  if (!adopt()) {
    return;
  }
  Successor next = std::move(waiting().successor);
  waiting_->held.hold(0);  // leaves the account while the socket is still this connection's
  if (next) {
    next(net::Upgraded(std::move(socket_), worker_.upgradedTask()));
  }
}

void Connection::close() {
  if (waiting_) {
    waiting_->held.hold(0);  // before the descriptor can be another connection's
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
  fd_.reset();
}

void serveConnection(Serving& serving, net::Worker& worker, net::UniqueFd fd,
                     net::Count::Guard task) {
  Connection::readFirst(
      std::make_unique<Connection>(serving, worker, std::move(fd), std::move(task)));
}

}  // namespace fenwarp::http
