#pragma once

#include <string>

#include "http/error.hpp"
#include "net/delays.hpp"
#include "net/upgraded.hpp"
#include "websocket/conn.hpp"
#include "websocket/frame.hpp"

namespace fenwarp {

// A feed once the 101 is out: a task of its own on the connection's worker that sends its
// frame after each wait, until its first failed send. The request, and the handler chain that
// would have reported that failure, are gone by then, so the feed reports it itself as
// ServeHTTP would have: the log line, and the 500 that the hand-over drops. Nothing cancels a
// feed: a client gone before the hand-over never gets one, and neither a client leaving later
// nor a shutdown ends a handed-over request.
//
// A feed owns itself: it is made on the heap by start() and frees itself when it ends. It is
// called back only from the event loop (by its wait, or by a send that waited), never from
// inside the call that started the operation, and a feed freed at any other moment leaves
// its wait and its send behind safely (the wait unlinks itself, the send calls nothing).
class Feed final : net::Delays::Waiter {
 public:
  // Starts a feed on `connection` that waits on `waits` before each send of `frame`; `path`
  // is the request's, for the log line of a failed send. `frame` and `waits` outlive it.
  static Feed& start(net::Upgraded connection, net::Delays& waits, std::string path,
                     const websocket::TextFrame& frame);

  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Ends the feed now, without a log line, whatever it waits for: closes its connection and
  // frees it. On the feed's worker.
  void stop() { delete this; }

 private:
  Feed(net::Upgraded connection, net::Delays& waits, std::string path,
       const websocket::TextFrame& frame);
  ~Feed() = default;

  // A fresh wait, from the end of the last send.
  void wait() { waits_.wait(*this); }
  // The wait is over: the frame goes out.
  void elapsed() override;
  // What comes after a send: the next wait, or the end of the feed.
  void sent(const http::Error& err);
  // Ends the feed after a failed send.
  void end(const http::Error& err);

  websocket::Conn conn_;
  net::Delays& waits_;
  const std::string path_;
  const websocket::TextFrame& frame_;
};

}  // namespace fenwarp
