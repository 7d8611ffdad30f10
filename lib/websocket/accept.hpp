#pragma once

#include "http/error.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace fenwarp::websocket {

// Upgrades the request's connection to WebSocket: no subprotocols, no extensions, and an
// Origin that must name the request's own host. A refused request has been answered with the
// error reply of its refusal, and its error is returned. An accepted one is answered with the
// 101 and handed over: once the handler has returned and the 101 is sent, `next` gets the
// connection, to build its Conn on; when the 101 cannot be sent, `next` never runs.
http::Error accept(http::ResponseWriter& w, const http::Request& r, http::Successor next);

}  // namespace fenwarp::websocket
