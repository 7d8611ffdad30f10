#pragma once

#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "net/count.hpp"

namespace fenwarp::net {

// Logs an exception that escaped `what` (a task, a worker's loop) as one diagnostic line:
// "http: ", `what`, ": " and the exception's text.
void logEscaped(const char* what, std::exception_ptr e);

// Starts `task` on `where` (an io_context or an executor) as a coroutine of its own, counted
// by `counted` until it has ended. An exception that escapes it is logged; it is neither lost
// nor thrown on into the event loop, where it would end the process.
template <typename Where>
void spawn(Where&& where, boost::asio::awaitable<void> task, const char* what,
           Count::Guard counted = {}) {
  boost::asio::co_spawn(std::forward<Where>(where), std::move(task),
                        [what, counted = std::move(counted)](std::exception_ptr e) {
                          if (e) {
                            logEscaped(what, e);
                          }
                        });
}

}  // namespace fenwarp::net
