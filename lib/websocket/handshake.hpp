#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace fenwarp::websocket {

// Why an upgrade request is turned away: the status and message of the error reply, and the
// headers to add to it, in the order they are to be set.
struct Refusal {
  unsigned status = 0;
  std::string message;
  http::HeaderList headers;

  bool operator==(const Refusal&) const = default;
};

// Checks an upgrade request in a fixed order and returns the first failure, or nothing when
// the request may be upgraded: protocol version, the Connection and Upgrade tokens, the method,
// Sec-WebSocket-Version, Sec-WebSocket-Key, and last the Origin, whose host must be the
// request's own.
std::optional<Refusal> checkHandshake(const http::Request& req);

// The Sec-WebSocket-Accept value answering the Sec-WebSocket-Key `key`: the base64 form of the
// SHA-1 digest of the key followed by the protocol's fixed GUID.
std::string acceptKey(std::string_view key);

}  // namespace fenwarp::websocket
