#pragma once

#include <array>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list.hpp>

#include "net/count.hpp"
#include "net/fd.hpp"
#include "net/poller.hpp"
#include "net/socket.hpp"

namespace fenwarp::net {

// A connection as its worker tracks it, so that a shutdown can end it once it is idle.
struct TrackedConnection
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
  int descriptor = -1;  // the same number for its whole life
  // Between requests: waiting for the first byte of the next one, with nothing of its own
  // unsent.
  bool idle = false;
};

// One thread with its own io_context. Whatever serves a connection runs on the worker that made
// its socket, from its registration to its close, so nothing of a connection is locked; what
// passes from another thread is an owned descriptor, or a count.
class Worker {
 public:
  Worker();

  boost::asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  Poller& poller() { return poller_; }

  // The tasks running on this worker: connections, and what upgraded connections became. Read
  // from any thread.
  std::size_t tasks() const { return connectionCount() + upgradedTasks_.load(); }
  // Its connections: accepted for it, and neither closed nor handed over yet.
  std::size_t connectionCount() const { return connectionTasks_.load(); }
  // A place among the connections or among the upgraded tasks, held by what runs here for as
  // long as it lives; taken on any thread.
  Count::Guard connectionTask() { return connectionTasks_.hold(); }
  Count::Guard upgradedTask() { return upgradedTasks_.hold(); }

  // On this worker's thread, before a socket joins the event loop: sees that the loop has a
  // descriptor state for it.
  //
  // Asio keeps a state for each descriptor in its event loop, from a pool that grows one state
  // at a time and never shrinks. A state allocated as a connection arrives lies among that
  // connection's allocations, and keeps their pages resident once they are freed: a wave of
  // connections that has gone would keep nearly all its memory. So the pool grows in batches,
  // ahead of the sockets that take them, and its states lie together.
  void reserveDescriptorState();

  // On this worker's thread: ends the connections that are idle now. Each is woken as by a
  // client that has ended its side, and closes as it sees the server shutting down.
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
  Poller poller_;
  ConnectionList connections_;
  Count connectionTasks_;  // raised on the accepting thread, lowered here
  Count upgradedTasks_;
  std::size_t statesReserved_ = 0;
  // Held for the worker's life, so that growing the pool never takes a descriptor that an accept
  // could need at that moment.
  UniqueFd null_;
  std::array<char, 64 * 1024> sink_;
  std::thread thread_;
};

}  // namespace fenwarp::net
