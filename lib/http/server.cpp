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

// How many connections the accept loop takes in a row before it lets the main thread's other
// tasks run.
constexpr int acceptsPerTurn = 64;

// Accept failures that pass: the process or the system ran out of something for a moment,
// or the client gave up before the accept.
bool temporary(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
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

Server::Server(asio::io_context& io, std::string address, Handler& handler)
    : io_(io), address_(std::move(address)), handler_(handler) {}

Server::~Server() = default;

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
  acceptor_.emplace(io_.get_executor());
  boost::system::error_code ec;
  // All interfaces: IPv6 with IPv4 beside it where the machine has IPv6, else IPv4 alone.
  tcp::endpoint endpoint(tcp::v6(), *port);
  acceptor_->open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor_->set_option(asio::ip::v6_only(false), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v4(), *port);
    acceptor_->open(endpoint.protocol(), ec);
  }
  if (ec) {
    return Error("listen tcp " + address_ + ": socket: " + systemMessage(ec));
  }
  acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
  setConnectionOptions(*acceptor_);
  acceptor_->bind(endpoint, ec);
  if (ec) {
    return Error("listen tcp " + address_ + ": bind: " + systemMessage(ec));
  }
  acceptor_->listen(tcp::socket::max_listen_connections, ec);
  if (ec) {
    return Error("listen tcp " + address_ + ": listen: " + systemMessage(ec));
  }
  // The accept loop takes connections until none is left, then waits.
  acceptor_->non_blocking(true, ec);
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
  std::optional<Error> result;
  net::spawn(io_, serve(result), "accept loop failed");
  net::spawn(io_, reclaimMemory(), "memory reclaim failed");
  while (!result && io_.run_one() > 0) {
  }
  return result.value_or(serverClosed());
}

asio::awaitable<void> Server::serve(std::optional<Error>& result) {
  try {
    result = co_await acceptLoop();
  } catch (const std::exception& x) {
    result = Error(std::string("http: accept loop failed: ") + x.what());
  }
}

asio::awaitable<Error> Server::acceptLoop() {
  net::Timer pause(io_.get_executor());
  std::chrono::milliseconds delay{0};
  for (int taken = 0;;) {
    // Every connection waiting now is taken with one system call and no operation of the event
    // loop; only when none is left does the loop wait for the next.
    net::Worker& worker = *workers_[next_];
    net::Socket socket(worker.executor());
    boost::system::error_code ec;
    acceptor_->accept(socket, ec);
    if (ec == asio::error::would_block) {
      taken = 0;
      auto [waited] = co_await acceptor_->async_wait(tcp::acceptor::wait_read);
      ec = waited;
    }
    if (closing()) {
      co_return serverClosed();
    }
    if (ec && temporary(ec)) {
      delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      log::print("http: Accept error: accept: " + systemMessage(ec) + "; retrying in " +
                 formatDelay(delay));
      pause.expires_after(delay);
      co_await pause.async_wait();
      continue;
    }
    if (ec) {
      co_return Error("accept tcp " + address_ + ": " + systemMessage(ec));
    }
    if (!socket.is_open()) {
      continue;  // woken: the next connection is there to take
    }
    delay = 0ms;
    next_ = (next_ + 1) % workers_.size();
    serveConnection(*this, worker, std::move(socket), connections_.hold());
    if (++taken == acceptsPerTurn) {
      taken = 0;
      co_await asio::post(io_, asio::use_awaitable);  // the main thread's other tasks go on
    }
  }
}

asio::awaitable<void> Server::reclaimMemory() {
  net::Timer timer(io_.get_executor());
  std::size_t peak = 0;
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
    if (quietChecks == reclaimAfterChecks) {
      malloc_trim(0);
      peak = tasks;
      quietChecks = 0;
    }
  }
}

asio::awaitable<Error> Server::shutdown(std::chrono::steady_clock::duration deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  closing_.store(true);
  if (acceptor_) {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }
  for (auto& worker : workers_) {
    asio::post(worker->io(), [w = worker.get()] { w->closeIdle(); });
  }
  net::Timer timer(io_.get_executor());
  std::chrono::steady_clock::duration interval = 1ms;
  while (connections_.load() > 0) {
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
