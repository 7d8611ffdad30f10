#pragma once

#include <array>
#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>

#include "http/socket.hpp"
#include "http/upgraded.hpp"

namespace fenwarp::http {

class Server;

// A connection as its worker tracks it, so that a shutdown can close it once it is idle.
struct TrackedConnection
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
  Socket* socket = nullptr;
  bool idle = false;  // waiting for the first byte of a request
};

// One thread with its own io_context; the connections it serves never leave it, so nothing
// here is locked.
class Worker {
 public:
  Worker();

  boost::asio::io_context& io() { return io_; }
  // Starts serving `socket`, accepted for this worker's context.
  void serve(Server& server, Socket socket);
  // The tasks running on this worker: connections, and what upgraded connections became.
  std::size_t tasks() const { return tasks_.load(std::memory_order_relaxed); }
  // Hands `socket`, upgraded, to what serves it from now on; it stays one of the tasks.
  Upgraded upgraded(Socket socket) { return Upgraded(std::move(socket), tasks_); }
  // On this worker's thread: closes the connections that are idle now.
  void closeIdle();

  using ConnectionList =
      boost::intrusive::list<TrackedConnection, boost::intrusive::constant_time_size<false>>;
  ConnectionList& connections() { return connections_; }

  // Room for bytes that are read only to be dropped. Every connection of the worker reads into
  // the same space: nobody looks at what lands there.
  boost::asio::mutable_buffer sink() { return boost::asio::buffer(sink_); }

 private:
  void run();

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  ConnectionList connections_;
  std::atomic<std::size_t> tasks_{0};  // counted up on the accepting thread, down here
  std::array<char, 64 * 1024> sink_;
  std::thread thread_;
};

}  // namespace fenwarp::http
