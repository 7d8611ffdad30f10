#pragma once

#include <array>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list.hpp>

#include "net/count.hpp"
#include "net/socket.hpp"

namespace fenwarp::net {

// A connection as its worker tracks it, so that a shutdown can close it once it is idle.
struct TrackedConnection
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
  Socket* socket = nullptr;
  bool idle = false;  // waiting for the first byte of a request
};

// One thread with its own io_context; the tasks it runs never leave it, so nothing here is
// locked.
class Worker {
 public:
  Worker();

  boost::asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }

  // The tasks running on this worker: connections, and what upgraded connections became.
  std::size_t tasks() const { return tasks_.load(); }
  // A place among the tasks, held by what runs here for as long as it lives.
  Count::Guard task() { return tasks_.hold(); }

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
  Count tasks_;  // raised on the accepting thread, lowered here
  std::array<char, 64 * 1024> sink_;
  std::thread thread_;
};

}  // namespace fenwarp::net
