#include "handler.hpp"

namespace fenwarp {

S::Awaitable S::serveWS(http::ResponseWriter&, http::Request&) {
  co_return http::Error("websocket feed not available yet");
}

}  // namespace fenwarp
