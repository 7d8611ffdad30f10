#include "http/worker.hpp"

#include <boost/asio/co_spawn.hpp>

#include "http/connection.hpp"
#include "http/server.hpp"
#include "http/spawn.hpp"

namespace fenwarp::http {

Worker::Worker() : work_(io_.get_executor()), thread_([this] { run(); }) {
  // Workers run until the process exits; nothing waits for them.
  thread_.detach();
}

void Worker::run() {
  // What escapes one handler must not end the others' connections, nor the process.
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      logEscaped("worker", std::current_exception());
    }
  }
}

void Worker::serve(Server& server, Socket socket) {
  server.connections().fetch_add(1, std::memory_order_relaxed);
  tasks_.fetch_add(1, std::memory_order_relaxed);
  boost::asio::co_spawn(io_, serveConnection(server, *this, std::move(socket)),
                        [this](std::exception_ptr e) {
                          tasks_.fetch_sub(1, std::memory_order_relaxed);
                          if (e) {
                            logEscaped("connection ended", e);
                          }
                        });
}

void Worker::closeIdle() {
  for (TrackedConnection& c : connections_) {
    if (c.idle) {
      boost::system::error_code ignored;
      c.socket->close(ignored);
    }
  }
}

}  // namespace fenwarp::http
