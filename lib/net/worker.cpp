#include "net/worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "net/spawn.hpp"

namespace fenwarp::net {
namespace {

// How many descriptor states the pool of a worker's event loop grows by at a time.
constexpr std::size_t descriptorStateBatch = 256;

}  // namespace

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

void Worker::reserveDescriptorState() {
  std::size_t reserved = statesReserved_.load(std::memory_order_relaxed);
  if (connectionCount() < reserved ||
      !statesReserved_.compare_exchange_strong(reserved, reserved + descriptorStateBatch,
                                               std::memory_order_relaxed)) {
    return;  // enough, or another thread is growing the pool
  }
  // Asio takes a state from its pool for each descriptor it is given, and gives it back when the
  // descriptor closes. Descriptors of /dev/null cost nothing else: epoll refuses them, which
  // Asio accepts, so none ever enters the epoll set.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    return;
  }
  std::vector<boost::asio::posix::stream_descriptor> batch;
  batch.reserve(descriptorStateBatch);
  boost::system::error_code ec;
  while (batch.size() < descriptorStateBatch && !ec) {
    const int fd = ::dup(null);
    if (fd < 0) {
      break;  // out of descriptors: the pool grows as connections come
    }
    batch.emplace_back(io_).assign(fd, ec);
    if (ec) {
      ::close(fd);
    }
  }
  batch.clear();
  ::close(null);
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
