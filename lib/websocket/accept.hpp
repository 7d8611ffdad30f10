#pragma once

#include <functional>

#include "http/error.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "websocket/conn.hpp"

namespace fenwarp::websocket {

// What serves an accepted connection: given the connection once the 101 has gone out, it
// starts what owns the connection from then on.
using Open = std::function<void(Conn)>;

// Upgrades the request's connection to WebSocket: no subprotocols, no extensions, and an
// Origin that must name the request's own host. A refused request has been answered with the
// error reply of its refusal, and its error is returned. An accepted one is answered with the
// 101 and handed over: once the handler has returned and the 101 is sent, `open` gets the
// connection; when the 101 cannot be sent, `open` never runs.
http::Error accept(http::ResponseWriter& w, const http::Request& r, Open open);

}  // namespace fenwarp::websocket
