#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/error.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "websocket/conn.hpp"

namespace fenwarp::websocket {

struct Accepted {
  std::optional<Conn> conn;  // set when the upgrade succeeded
  http::Error err;           // set when it was refused
};

// Upgrades the request's connection to WebSocket: no subprotocols, no extensions, and an
// Origin that must name the request's own host. A refused request has been answered with the
// error reply of its refusal; a successful one with the 101, after which the connection
// belongs to the returned Conn.
boost::asio::awaitable<Accepted> accept(http::ResponseWriter& w, const http::Request& r);

}  // namespace fenwarp::websocket
