#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection.hpp"
#include "http/error.hpp"
#include "http/handler.hpp"
#include "http/held_memory.hpp"
#include "net/listener.hpp"
#include "net/socket.hpp"
#include "net/worker.hpp"

namespace fenwarp::http {

// An HTTP/1.x server: each of the worker threads (one per core) accepts from the one listener and
// serves what it accepts, and each connection lives wholly on one worker. Workers run until the
// process exits, so a server that has served must live as long as the process.
class Server {
 public:
  // `address` is ":" and a port; the server listens on all interfaces. `io` is the calling
  // thread's context: listenAndServe() runs it, and shutdown() must run on it. What clients may
  // make the server hold (heads and bodies still arriving, replies a slow reader has not taken)
  // is bounded by `heldBudget` bytes; by default, a share of the memory the process may use.
  Server(boost::asio::io_context& io, std::string address, Handler& handler,
         std::optional<std::size_t> heldBudget = {});
  ~Server();

  // Binds, then accepts and serves until shutdown() or a failure to accept. Always returns an
  // error; after shutdown() it is serverClosed().
  Error listenAndServe();

  // Closes the listener at once, then closes connections as they become idle, and returns
  // when none is left or when `deadline` has passed (with "context deadline exceeded").
  // Connections handed over for an upgrade are no longer the server's.
  boost::asio::awaitable<Error> shutdown(std::chrono::steady_clock::duration deadline);

  // The error listenAndServe() returns after shutdown().
  static const Error& serverClosed();

  bool closing() const { return closing_.load(std::memory_order_relaxed); }
  const HeldMemory& held() const { return held_; }
  // Connections open and not handed over.
  std::size_t connections() const;

 private:
  // The pause after accept failures, one for all the workers: the log shows one doubling
  // sequence of pauses however many workers meet the failure.
  class AcceptPause {
   public:
    // The failures so far, read before an accept: its success then ends only the failures it
    // came after. (At the open-files limit, the accept that takes the last descriptor makes
    // every other worker's accept fail at that moment, and its success, told a little later,
    // must not restart the pauses those failures began.)
    std::uint64_t failures() const { return failures_.load(std::memory_order_acquire); }
    // When to try again after a temporary failure; the loop that starts a pause logs it.
    std::chrono::steady_clock::time_point failed(const boost::system::error_code& ec);
    void succeeded(std::uint64_t failuresBefore);

   private:
    std::mutex mutex_;
    std::atomic<bool> failing_{false};
    std::atomic<std::uint64_t> failures_{0};
    std::chrono::milliseconds delay_{0};
    std::chrono::steady_clock::time_point until_;
  };

  class Accepting;

  Error listen();
  // The worker that serves a connection `accepting` takes.
  net::Worker& servingWorker(net::Worker& accepting);
  // Ends serving with `err`, from any thread; the first error stands.
  void fail(Error err);
  // Gives the memory of a wave of connections, or of held heads, back to the system once it has
  // gone: freed memory stays with the allocator otherwise. Looks at the workers' task counts and
  // the held memory once a second, and logs the memory refusals not logged yet; the request
  // path pays nothing for it.
  boost::asio::awaitable<void> reclaimMemory();

  boost::asio::io_context& io_;
  std::string address_;
  Handler& handler_;
  std::optional<net::Listener> listener_;
  std::vector<std::unique_ptr<net::Worker>> workers_;
  std::vector<std::unique_ptr<Accepting>> accepting_;
  AcceptPause acceptPause_;
  std::optional<Error> result_;  // what listenAndServe() returns; set on io_
  std::atomic<bool> closing_{false};
  HeldMemory held_;
  std::optional<Serving> serving_;  // once listening
};

}  // namespace fenwarp::http
