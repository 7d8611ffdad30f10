// fenwarp: serves a fixed API of canned replies over HTTP/1.x and WebSocket.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "flag/flag.hpp"
#include "handler.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "net/socket.hpp"
#include "net/spawn.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace fenwarp {
namespace {

constexpr auto shutdownDeadline = 1s;

// Fired by the first SIGINT: the lifetime context, and a timer that wakes whoever waits on it.
struct Lifetime {
  explicit Lifetime(asio::io_context& io)
      : wake(io.get_executor(), net::Timer::time_point::max()) {}
  http::Context context;
  net::Timer wake;
};

// Waits until the lifetime ends, then shuts the server down gracefully within the deadline.
asio::awaitable<void> watchShutdown(Lifetime& lifetime, http::Server& server) {
  co_await lifetime.wake.async_wait();
  // What the shutdown reports changes nothing: the process ends once serving returns.
  co_await server.shutdown(shutdownDeadline);
}

http::Error run(asio::io_context& io, Lifetime& lifetime, const std::vector<std::string>& argv) {
  flag::FlagSet flags(argv.empty() ? "fenwarp" : argv.front());
  const std::int64_t& port = flags.int64("p", 8080, "port");
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (auto err = flags.parse(args)) {
    return http::Error(*err);
  }

  // Both live until the process exits: worker threads may still use them after run returns.
  auto& handler = *new S;
  auto& server = *new http::Server(io, ":" + std::to_string(port), handler);
  net::spawn(io, watchShutdown(lifetime, server), "http: shutdown watcher failed");

  log::print("listening on " + std::to_string(port));
  http::Error err = server.listenAndServe();
  if (!lifetime.context.done()) {
    return err;
  }
  log::print("shut down");
  return {};
}

// Lets the process hold as many connections as the system allows it.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Ends the first SIGINT's lifetime and absorbs every later SIGINT.
void onInterrupt(asio::signal_set& signals, Lifetime& lifetime) {
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) {
      return;
    }
    lifetime.context.cancel();
    lifetime.wake.cancel();
    onInterrupt(signals, lifetime);
  });
}

}  // namespace
}  // namespace fenwarp

int main(int argc, char** argv) {
  using namespace fenwarp;
  // A write to a vanished client must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFilesLimit();

  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT);
  Lifetime lifetime(io);
  onInterrupt(signals, lifetime);

  http::Error err = run(io, lifetime, std::vector<std::string>(argv, argv + argc));
  if (err) {
    log::writeStderr("panic: " + err.message() + "\n");
    _exit(2);
  }
  // Feeds and unfinished requests end with the process: nothing is waited for.
  _exit(0);
}
