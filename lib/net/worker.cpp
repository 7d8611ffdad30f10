#include "net/worker.hpp"

#include "net/spawn.hpp"

namespace fenwarp::net {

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

void Worker::closeIdle() {
  for (TrackedConnection& c : connections_) {
    if (c.idle) {
      boost::system::error_code ignored;
      c.socket->close(ignored);
    }
  }
}

}  // namespace fenwarp::net
