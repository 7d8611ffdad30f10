#pragma once

#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace fenwarp::net {

// Logs an exception that escaped `what` (a task, a worker's loop) as one diagnostic line:
// `what`, ": " and the exception's text.
void logEscaped(const char* what, std::exception_ptr e);

// Starts `task` on `where` (an io_context or an executor) as a coroutine of its own; once it
// has returned, `then` gets what it returned. An exception that escapes it is logged instead;
// it is neither lost nor thrown on into the event loop, where it would end the process.
template <typename Where, typename T, typename Then>
void spawn(Where&& where, boost::asio::awaitable<T> task, const char* what, Then then) {
  boost::asio::co_spawn(
      std::forward<Where>(where), std::move(task),
      [what, then = std::move(then)](std::exception_ptr e, auto... result) mutable {
        if (e) {
          logEscaped(what, e);
        } else {
          then(std::move(result)...);
        }
      });
}

template <typename Where>
void spawn(Where&& where, boost::asio::awaitable<void> task, const char* what) {
  spawn(std::forward<Where>(where), std::move(task), what, [] {});
}

}  // namespace fenwarp::net
