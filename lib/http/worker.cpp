#include "http/worker.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "http/connection.hpp"
#include "http/server.hpp"
#include "log/log.hpp"

namespace fenwarp::http {

Worker::Worker() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {
  // Workers run until the process exits; nothing waits for them.
  thread_.detach();
}

void Worker::serve(Server& server, Socket socket) {
  server.connections().fetch_add(1, std::memory_order_relaxed);
  boost::asio::co_spawn(io_, serveConnection(server, *this, std::move(socket)),
                        [](std::exception_ptr e) {
                          if (!e) {
                            return;
                          }
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& x) {
                            log::print(std::string("http: connection ended: ") + x.what());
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
