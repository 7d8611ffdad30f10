#include "websocket/conn.hpp"

#include "websocket/frame.hpp"

#include <array>
#include <string>

#include <boost/asio/write.hpp>

namespace fenwarp::websocket {
namespace asio = boost::asio;

asio::awaitable<http::Error> Conn::send(const http::Context& ctx, std::string_view text) {
  if (ctx.done()) {
    co_return http::Error(std::string(ctx.err())).wrap("failed to write msg");
  }
  // Header and payload leave in one gathered write, without copying the payload.
  FrameHeader header(text.size());
  std::array<asio::const_buffer, 2> frame{asio::buffer(header.bytes()), asio::buffer(text)};
  auto [ec, n] = co_await asio::async_write(socket_, frame);
  if (ec) {
    co_return http::Error(http::systemMessage(ec))
        .wrap("failed to flush")
        .wrap("failed to write frame")
        .wrap("failed to write msg");
  }
  co_return http::Error{};
}

void Conn::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace fenwarp::websocket
