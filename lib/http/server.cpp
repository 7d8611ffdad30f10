#include "http/server.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <thread>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.hpp"
#include "log/log.hpp"
#include "net/memory_limit.hpp"
#include "net/spawn.hpp"

namespace fenwarp::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Freed memory is given back to the system once the tasks on the workers have fallen by at
// least this many, to at most half their peak, and stayed down for that many checks.
constexpr std::size_t reclaimDrop = 512;
constexpr int reclaimAfterChecks = 3;
constexpr auto reclaimCheck = 1s;
// ... or once held memory has fallen by this much from its peak since the last trim.
constexpr std::size_t reclaimHeldDrop = 16u << 20;

// How many connections an accept loop takes in a row before it lets its worker's other tasks
// run.
constexpr int acceptsPerTurn = 64;

// How many more tasks than the least busy worker a worker may hold and still serve the
// connections it accepts.
constexpr std::size_t spreadMargin = 16;

// The share of the memory the process may use that clients may make it hold beyond each
// connection's fixed part. The rest is for the process itself, the fixed parts of as many
// connections as it may open (their sockets' kernel memory counts against a container's limit
// too), and what the allocator keeps beyond what it was asked for.
constexpr std::size_t heldShareDivisor = 2;

std::size_t defaultHeldBudget() {
  return static_cast<std::size_t>(net::memoryLimit() / heldShareDivisor);
}

// Accept failures that pass: the process or the system ran out of something for a moment,
// or the client gave up before the accept. (The listener takes the next connection at once
// after a connection aborted, a protocol error or a signal.)
bool temporary(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNRESET:
    case EAGAIN:
    case ETIMEDOUT:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// A retry pause as the log shows it: "5ms" ... "640ms", "1s".
std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay >= 1s && delay.count() % 1000 == 0) {
    return std::to_string(delay.count() / 1000) + "s";
  }
  return std::to_string(delay.count()) + "ms";
}

// The port of an address ":<port>", or nothing when it is not a number from 0 to 65535.
std::optional<unsigned short> portOf(std::string_view address) {
  std::string_view text = address.substr(address.find(':') + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || port > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(port);
}

// One worker per core this process may run on (taskset and cpusets count).
std::size_t workerCount() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&cpus));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// What every accepted connection has: no delay, and TCP keep-alive probes after 15 s idle, 15 s
// apart. Set once on the listener, which the accepted sockets inherit them from (Linux copies a
// listener's socket options to each connection it accepts), rather than on each connection.
void setConnectionOptions(net::Acceptor& acceptor) {
  boost::system::error_code ignored;
  acceptor.set_option(tcp::no_delay(true), ignored);
  acceptor.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = 15;
  ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

// One worker's accepting: its watch of the listener in the worker's poller. Every worker that
// waits is woken for a new connection; the first takes it, and every connection waiting then,
// up to acceptsPerTurn before its worker's other tasks go on.
class Server::Accepting : private net::Poller::Watcher {
 public:
  Accepting(Server& server, net::Worker& worker)
      : server_(server), worker_(worker), pause_(worker.executor()) {}

  void start() {
    asio::post(worker_.io(), [this] { watch(); });
  }

 private:
  void watch() {
    if (!server_.closing()) {
      worker_.poller().watch(server_.listener_->fd(), *this);
    }
  }

  void ready(std::uint32_t) override {
    for (int taken = 0; taken < acceptsPerTurn; ++taken) {
      const std::uint64_t failures = server_.acceptPause_.failures();
      boost::system::error_code ec;
      net::UniqueFd fd = server_.listener_->accept(ec);
      if (server_.closing()) {
        worker_.poller().unwatch(server_.listener_->fd());
        return;
      }
      if (ec == asio::error::would_block) {
        return;  // another worker took it, or none is left
      }
      if (ec) {
        failed(ec);
        return;
      }
      server_.acceptPause_.succeeded(failures);
      hand(std::move(fd));
    }
  }

  // The connection goes to the worker that serves it, which makes its socket on its own thread.
  void hand(net::UniqueFd fd) {
    net::Worker& serving = server_.servingWorker(worker_);
    Serving& shared = *server_.serving_;
    if (&serving == &worker_) {
      serveConnection(shared, serving, std::move(fd), serving.connectionTask());
      return;
    }
    asio::post(serving.io(),
               [&shared, &serving, fd = std::move(fd), task = serving.connectionTask()]() mutable {
                 serveConnection(shared, serving, std::move(fd), std::move(task));
               });
  }

  // A temporary failure pauses the watch, for as long as every worker pauses; any other ends
  // serving.
  void failed(const boost::system::error_code& ec) {
    worker_.poller().unwatch(server_.listener_->fd());
    if (!temporary(ec)) {
      server_.fail(Error("accept tcp " + server_.address_ + ": " + systemMessage(ec)));
      return;
    }
    pause_.expires_at(server_.acceptPause_.failed(ec));
    pause_.async_wait([this](const boost::system::error_code&) { watch(); });
  }

  Server& server_;
  net::Worker& worker_;
  net::Timer pause_;
};

Server::Server(asio::io_context& io, std::string address, Handler& handler,
               std::optional<std::size_t> heldBudget)
    : io_(io),
      address_(std::move(address)),
      handler_(handler),
      held_(heldBudget ? *heldBudget : defaultHeldBudget()) {}  // the cgroup read only when needed

Server::~Server() = default;

std::size_t Server::connections() const {
  std::size_t open = 0;
  for (const auto& worker : workers_) {
    open += worker->connectionCount();
  }
  return open;
}

const Error& Server::serverClosed() {
  static const Error closed("http: server closed");
  return closed;
}

Error Server::listen() {
  std::optional<unsigned short> port = portOf(address_);
  if (!port) {
    return Error("listen tcp: address " + address_.substr(address_.find(':') + 1) +
                 ": invalid port");
  }
  net::Acceptor acceptor(io_.get_executor());
  boost::system::error_code ec;
  // All interfaces: IPv6 with IPv4 beside it where the machine has IPv6, else IPv4 alone.
  tcp::endpoint endpoint(tcp::v6(), *port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v4(), *port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) {
    return Error("listen tcp " + address_ + ": socket: " + systemMessage(ec));
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  setConnectionOptions(acceptor);
  acceptor.bind(endpoint, ec);
  if (ec) {
    return Error("listen tcp " + address_ + ": bind: " + systemMessage(ec));
  }
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) {
    return Error("listen tcp " + address_ + ": listen: " + systemMessage(ec));
  }
  listener_.emplace(acceptor);
  return {};
}

Error Server::listenAndServe() {
  // A stop asked for before serving (a SIGINT already delivered) is seen before binding.
  io_.poll();
  io_.restart();  // poll() leaves a context without pending work stopped
  if (closing()) {
    return serverClosed();
  }
  if (Error err = listen()) {
    return err;
  }
  while (workers_.size() < workerCount()) {
    workers_.push_back(std::make_unique<net::Worker>());
  }
  serving_.emplace(Serving{handler_, closing_, held_, listener_->protocol()});
  for (const auto& worker : workers_) {
    accepting_.push_back(std::make_unique<Accepting>(*this, *worker));
    accepting_.back()->start();
  }
  net::spawn(io_, reclaimMemory(), "http: memory reclaim failed");
  while (!result_ && io_.run_one() > 0) {
  }
  return result_.value_or(serverClosed());
}

void Server::fail(Error err) {
  asio::post(io_, [this, err = std::move(err)]() mutable {
    if (!result_) {
      result_ = std::move(err);
    }
  });
}

std::chrono::steady_clock::time_point Server::AcceptPause::failed(
    const boost::system::error_code& ec) {
  std::lock_guard lock(mutex_);
  failures_.fetch_add(1, std::memory_order_release);
  failing_.store(true, std::memory_order_release);
  const auto now = std::chrono::steady_clock::now();
  if (now < until_) {
    return until_;  // another worker's pause is on
  }
  delay_ = delay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay_ * 2, 1s);
  log::print("http: Accept error: accept: " + systemMessage(ec) + "; retrying in " +
             formatDelay(delay_));
  until_ = now + delay_;
  return until_;
}

void Server::AcceptPause::succeeded(std::uint64_t failuresBefore) {
  // Every accept passes here: the lock is taken only after failures.
  if (failing_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    if (failures_.load(std::memory_order_relaxed) != failuresBefore) {
      return;  // a failure came after this accept began
    }
    failing_.store(false, std::memory_order_relaxed);
    delay_ = 0ms;
    until_ = {};
  }
}

net::Worker& Server::servingWorker(net::Worker& accepting) {
  // The kernel wakes the first of the waiting workers, so under a light load one worker would
  // take every connection; long-lived ones (feeds, idle keep-alive clients) are spread by their
  // count instead. A worker serves what it accepts until it holds spreadMargin tasks more
  // than the least busy one, which then gets the connection.
  const std::size_t own = accepting.tasks();
  if (own <= spreadMargin) {
    return accepting;
  }
  net::Worker* least = &accepting;
  std::size_t fewest = own;
  for (const auto& worker : workers_) {
    if (const std::size_t tasks = worker->tasks(); tasks < fewest) {
      least = worker.get();
      fewest = tasks;
    }
  }
  return fewest + spreadMargin < own ? *least : accepting;
}

asio::awaitable<void> Server::reclaimMemory() {
  net::Timer timer(io_.get_executor());
  std::size_t peak = 0;
  std::size_t heldPeak = 0;
  int quietChecks = 0;
  for (;;) {
    timer.expires_after(reclaimCheck);
    co_await timer.async_wait();
    std::size_t tasks = 0;
    for (const auto& worker : workers_) {
      tasks += worker->tasks();
    }
    peak = std::max(peak, tasks);
    // Only a wave that has gone is worth it; an idle or steady server is never trimmed.
    bool down = peak - tasks >= reclaimDrop && tasks <= peak / 2;
    quietChecks = down ? quietChecks + 1 : 0;
    // Nor is held memory, until much of it has been given back: what clients made the server
    // hold goes back to the system at once where it comes and goes with a crowd of heads.
    const std::size_t held = held_.held();
    heldPeak = std::max(heldPeak, held);
    if (quietChecks == reclaimAfterChecks || heldPeak - held >= reclaimHeldDrop) {
      malloc_trim(0);
      peak = tasks;
      heldPeak = held;
      quietChecks = 0;
    }
    held_.logRefusals();
  }
}

asio::awaitable<Error> Server::shutdown(std::chrono::steady_clock::duration deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  closing_.store(true);
  if (listener_) {
    listener_->stop();  // every worker's watch wakes, sees closing() and ends
  }
  for (auto& worker : workers_) {
    asio::post(worker->io(), [w = worker.get()] { w->closeIdle(); });
  }
  if (!result_) {
    result_ = serverClosed();  // listenAndServe() returns
  }
  net::Timer timer(io_.get_executor());
  std::chrono::steady_clock::duration interval = 1ms;
  while (connections() > 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) {
      co_return Error(std::string(Context::deadlineExceeded));
    }
    timer.expires_after(std::min(interval, end - now));
    co_await timer.async_wait();
    interval = std::min<std::chrono::steady_clock::duration>(interval * 2, 500ms);
  }
  co_return Error{};
}

}  // namespace fenwarp::http
