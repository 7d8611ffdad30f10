#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/handler.hpp"
#include "http/held_memory.hpp"
#include "http/limits.hpp"
#include "http/scratch.hpp"
#include "net/count.hpp"
#include "net/fd.hpp"
#include "net/poller.hpp"
#include "net/socket.hpp"
#include "net/worker.hpp"

namespace fenwarp::http {

// What the connections of one server share: the handler, the shutdown's flag, the account of
// what clients make it hold, and the protocol its listener speaks.
struct Serving {
  Handler& handler;
  const std::atomic<bool>& closing;
  HeldMemory& held;
  boost::asio::ip::tcp protocol;
};

// Serves the requests of the accepted connection `fd` on `worker`, in order, until it closes or is
// handed over; `task`, from worker.connectionTask(), keeps it among the worker's connections until
// then. Called on `worker`'s thread, which makes and registers everything of the connection.
void serveConnection(Serving& serving, net::Worker& worker, net::UniqueFd fd,
                     net::Count::Guard task);

// What followed a connection's bytes on its socket when they were read.
enum class Tail : std::uint8_t {
  unknown,  // the read filled its buffer: more may be waiting
  drained,  // nothing more had arrived
  ended,    // the client had ended its side
};

// What a connection does once the request engine has served what it could of its bytes.
enum class Next : std::uint8_t {
  read,         // read on: the next request, or the rest of a head or body still arriving
  close,        // send the replies, then close: nothing more can arrive to turn it into a reset
  lingerClose,  // send the replies, then close while reading what the client still sends
  handOver,     // send the reply head, then hand the socket to what the request upgraded to
};

// One connection's state machine. Between requests it is idle: it holds its socket, one pending
// read and a small first buffer, no coroutine. When bytes arrive, the request engine (serve())
// answers the requests they complete, from the worker's scratch space, and the replies go out in
// one write. Only when the engine needs what cannot happen at once (the rest of a head or body,
// a write to a slow reader, the lingering close, the hand-over after a slow write) does the
// waiting state exist: a coroutine with a buffer of its own, which does what the engine asked,
// calls the same engine on the bytes it reads, and hands back once nothing is left to wait for.
//
// A new connection waits for its first bytes in the worker's poller, as a bare descriptor; it
// joins Asio's event loop only when it needs it (a second request, a wait, a hand-over), so one
// that closes after its first reply costs no more system calls than it must.
//
// The connection belongs to its wait for bytes (in the poller or the event loop), to the worker's
// queue of due reads, to the call serving it, or to its waiting state, and ends with the last of
// them that lets it go; it is neither copied nor moved.
class Connection : public net::TrackedConnection, private net::Poller::Watcher {
 public:
  using Owner = std::unique_ptr<Connection>;

  Connection(Serving& serving, net::Worker& worker, net::UniqueFd fd, net::Count::Guard task);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A new connection's wait for its first bytes, in the worker's poller.
  static void readFirst(Owner self);

 private:
  struct Waiting;
  class DueReads;
  struct Shared;
  // What the engine served of its input: `used` bytes, and what comes next.
  struct Served {
    std::size_t used;
    Next next;
  };
  // How the connection goes on after the engine, from what it asked and what is left.
  enum class Step : std::uint8_t { dueRead, wait, handOver, close };

  // The poller's report of the first bytes.
  void ready(std::uint32_t events) override;
  // The wait for bytes in the event loop, holding nothing else.
  static void idleRead(Owner self);
  // Reads the client's next bytes once the worker's other ready connections have been served:
  // by then the client has often sent them, and the read finds bytes instead of an empty socket.
  static void readWhenDue(Owner self);
  // In its turn among the due reads: reads at once and serves what came; waits in the event
  // loop when nothing has, or when the reads are to wait there.
  static void readNext(Owner self);

  // The client has sent `n` bytes into first_: serves what they complete, and goes on.
  static void received(Owner self, std::size_t n);
  // Goes on as the engine asked: the one place that decides what a connection does next.
  static void proceed(Owner self, Next next);
  Step step(Next next) const;

  // The request engine: serves the requests at the start of `input`, appending their replies to
  // the scratch space's, and tells how much of `input` they used (the rest begins a request still
  // arriving) and what comes next. `tail` tells what followed `input` on the socket.
  Served serve(Scratch::Lease& scratch, std::string_view input, Tail tail);
  // Serves the request whose complete head is `head`; `rest` follows it. `used` counts the
  // bytes of its body that `rest` held.
  Served serveRequest(Scratch::Lease& scratch, std::string_view head, std::string_view rest,
                      Tail tail);
  // Calls the handler for `request`, or answers the server-wide OPTIONS request itself (an
  // empty 200), then ends the request.
  void respond(ResponseWriter& w, Request& request);
  // Whether the connection may read another request: not once the server is shutting down.
  // Shutdown's rule for a connection, asked here alone.
  bool readsOn() const;

  // The engine on `input`, then the replies sent as far as the socket takes them now; what is
  // left of them, and of `input`, waits in the waiting state. Nothing when the client is gone.
  std::optional<Next> serveAndSend(Scratch::Lease& scratch, std::string_view input, Tail tail);
  bool sendAtOnce(std::string_view out);
  // One read of what the client has sent, made at once: the bytes read, nothing when none has
  // arrived yet, 0 when the client has ended its side, -1 when it has reset the connection.
  std::optional<std::ptrdiff_t> receive(char* data, std::size_t size);
  // Puts the connection's socket in the event loop, once.
  bool adopt();

  // The waiting state: a coroutine that owns the connection until nothing is left to wait for.
  static void startWaiting(Owner self, Next next);
  // Does `next`, serving on what the client sends, until the connection goes on without waiting;
  // nothing when it has closed.
  boost::asio::awaitable<std::optional<Next>> wait(Next next);
  // The engine on the waiting state's bytes; called between two waits, as the scratch space is
  // lent only then.
  std::optional<Next> serveWaiting(Tail tail);
  // Reads more into the waiting state's buffer; nothing when the client has reset the connection.
  boost::asio::awaitable<std::optional<Tail>> readMore();
  boost::asio::awaitable<bool> sendWaiting();
  boost::asio::awaitable<void> lingerClose();
  // Charges what the waiting state holds; when the connection is refused for it, drops what it
  // holds and answers with the refusal, to be sent before the lingering close.
  bool charge();
  Next refuseForMemory();
  void handOver();
  void close();
  Waiting& waiting();

  // Reads that wait in the event loop before one is made at once. First, so that it takes
  // the room left after the base's flag.
  std::uint8_t waitsLeft_ = 0;
  Serving& serving_;
  net::Worker& worker_;
  Shared& shared_;  // with the worker's other connections
  // The descriptor until the socket joins the event loop; then the socket's.
  net::UniqueFd fd_;
  net::Socket socket_;
  net::Count::Guard task_;  // among the worker's connections
  // After the descriptor: what it holds leaves the account before the socket closes.
  std::unique_ptr<Waiting> waiting_;
  // The first bytes of each request land here and are served from here.
  std::array<char, firstReadBytes> first_;
};

}  // namespace fenwarp::http
