#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/boost_compat.hpp"

namespace fenwarp::net {

// Sockets, acceptors and timers are bound to their worker's io_context by type: each of the
// tens of thousands of them then carries a plain executor instead of a type-erased one.
//
// Their operations, awaited without a token, complete with a tuple of the error and the
// result instead of throwing: a client that goes away is an ordinary outcome, and an
// exception thrown for it could only end the connection somewhere unexpected. The throwing
// forms must be asked for by name.
using Token = AsTuple<boost::asio::use_awaitable_t<>>;
using Executor = Token::executor_with_default<boost::asio::io_context::executor_type>;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

}  // namespace fenwarp::net
