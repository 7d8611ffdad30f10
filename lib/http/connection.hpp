#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/limits.hpp"
#include "http/scratch.hpp"
#include "net/count.hpp"
#include "net/socket.hpp"
#include "net/worker.hpp"

namespace fenwarp::http {

class Server;
struct Request;
class ResponseWriter;

// Serves the requests of one accepted connection on `worker`, in order, until it closes or is
// handed over; `task`, from worker.connectionTask(), keeps it among the worker's connections until
// then. May be called on any thread: on `worker`'s own, the connection starts before it returns.
void serveConnection(Server& server, net::Worker& worker, net::Socket socket,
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
// calls the same engine on the bytes it reads, and returns the connection to its idle read.
//
// The connection belongs to its idle read, to the call serving it, or to its waiting state, and
// ends with the last of them that lets it go; it is neither copied nor moved.
class Connection : public net::TrackedConnection {
 public:
  using Owner = std::unique_ptr<Connection>;

  Connection(Server& server, net::Worker& worker, net::Socket socket, net::Count::Guard task);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The idle read: waits in the event loop for the client's next bytes, holding nothing else.
  static void idleRead(Owner self);
  // In its turn among the worker's due reads: reads the client's next bytes at once and serves
  // them; waits in the idle read when none has arrived, or when the reads are to wait there.
  static void readNext(Owner self);
  // A new connection's first read: in its turn among the worker's due reads, after the
  // connections the worker is serving now, by the idle read. On a socket its own worker accepted,
  // that read waits without trying the socket first (net::SharedListener::accept): a request
  // seldom comes with its connection.
  static void readFirst(Owner self);

 private:
  struct Waiting;
  // What the engine served of its input: `used` bytes, and what comes next.
  struct Served {
    std::size_t used;
    Next next;
  };

  // The client has sent `n` bytes into first_: serves what they complete, and does what the
  // engine asks next.
  static void received(Owner self, std::size_t n);
  // Lets the worker's other ready connections be served before this one reads again.
  static void readWhenDue(Owner self);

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
  // left of them waits in the waiting state. Nothing when the client is gone.
  std::optional<Served> serveAndSend(Scratch::Lease& scratch, std::string_view input, Tail tail);
  bool sendAtOnce(std::string_view out);
  // One read of what the client has sent, made at once: the bytes read, nothing when none has
  // arrived yet, 0 when the client has ended its side, -1 when it has reset the connection.
  std::optional<std::ptrdiff_t> receive(char* data, std::size_t size);

  // The waiting state: a coroutine that owns the connection until it is idle again or ends.
  static void startWaiting(Owner self, Next next);
  // Does `next`, then serves on what the client sends; returns whether the connection is idle.
  boost::asio::awaitable<bool> wait(Next next);
  // The engine on the waiting state's bytes.
  std::optional<Next> serveWaiting(Tail tail);
  // Reads more into the waiting state's buffer; nothing when the client has reset the connection.
  boost::asio::awaitable<std::optional<Tail>> readMore();
  boost::asio::awaitable<bool> sendWaiting();
  boost::asio::awaitable<void> lingerClose();
  void handOver();
  void close();
  Waiting& waiting();

  // Reads that wait in the event loop before one is made at once. First, so that it takes
  // the room left after the base's flag.
  std::uint8_t waitsLeft_ = 0;
  Server& server_;
  net::Worker& worker_;
  Scratch& scratch_;
  net::Socket socket_;
  net::Count::Guard task_;  // among the worker's connections
  std::unique_ptr<Waiting> waiting_;
  // The first bytes of each request land here and are served from here.
  std::array<char, firstReadBytes> first_;
};

}  // namespace fenwarp::http
