#include "net/worker.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "net/fd.hpp"
#include "net/spawn.hpp"

namespace fenwarp::net {
namespace {

// How many descriptor states the pool of a worker's event loop grows by at a time.
constexpr std::size_t descriptorStateBatch = 256;

}  // namespace

Worker::Worker()
    : work_(io_.get_executor()),
      poller_(io_),
      null_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      thread_([this] { run(); }) {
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
      logEscaped("http: worker", std::current_exception());
    }
  }
}

void Worker::reserveDescriptorState() {
  // Connections take states; what upgraded connections became (feeds) holds none while it
  // waits, so counting it would grow the pool for nothing.
  if (connectionCount() < statesReserved_) {
    return;
  }
  statesReserved_ += descriptorStateBatch;
  // Asio takes a state from its pool for each descriptor it is given, and gives it back when the
  // descriptor is released. The worker's one descriptor of /dev/null, given to the whole batch,
  // costs nothing else: epoll refuses it, which Asio accepts, so it never enters the epoll set,
  // and releasing it takes no system call.
  if (!null_) {
    return;
  }
  std::vector<boost::asio::posix::stream_descriptor> batch;
  batch.reserve(descriptorStateBatch);
  boost::system::error_code ec;
  while (batch.size() < descriptorStateBatch && !ec) {
    batch.emplace_back(io_).assign(null_.get(), ec);
  }
  for (auto& d : batch) {
    d.release();
  }
}

void Worker::closeIdle() {
  for (TrackedConnection& c : connections_) {
    if (c.idle) {
      ::shutdown(c.descriptor, SHUT_RD);
    }
  }
}

}  // namespace fenwarp::net
