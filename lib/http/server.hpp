#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/error.hpp"
#include "http/handler.hpp"
#include "net/count.hpp"
#include "net/socket.hpp"
#include "net/worker.hpp"

namespace fenwarp::http {

// An HTTP/1.x server: the accept loop runs on the thread that calls listenAndServe(), each
// connection lives wholly on one of the worker threads (one per core). Workers run until the
// process exits, so a server that has served must live as long as the process.
class Server {
 public:
  // `address` is ":" and a port; the server listens on all interfaces. `io` is the calling
  // thread's context: the accept loop runs on it, and so must shutdown().
  Server(boost::asio::io_context& io, std::string address, Handler& handler);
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

  Handler& handler() { return handler_; }
  bool closing() const { return closing_.load(std::memory_order_relaxed); }
  // Connections open and not handed over.
  net::Count& connections() { return connections_; }

 private:
  Error listen();
  // Runs the accept loop and leaves its result in `result`, which outlives it.
  boost::asio::awaitable<void> serve(std::optional<Error>& result);
  boost::asio::awaitable<Error> acceptLoop();
  // Gives the memory of a wave of connections back to the system once it has gone: freed
  // memory stays with the allocator otherwise. Looks at the workers' task counts once a
  // second; the request path pays nothing for it.
  boost::asio::awaitable<void> reclaimMemory();

  boost::asio::io_context& io_;
  std::string address_;
  Handler& handler_;
  std::optional<net::Acceptor> acceptor_;
  std::vector<std::unique_ptr<net::Worker>> workers_;
  std::size_t next_ = 0;  // the worker the next connection goes to
  std::atomic<bool> closing_{false};
  net::Count connections_;
};

}  // namespace fenwarp::http
