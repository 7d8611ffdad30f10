#include "websocket/conn.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

namespace fenwarp::websocket {
namespace asio = boost::asio;

Conn::Conn(http::Socket socket) : socket_(std::move(socket)) {
  // A write that would wait returns at once, so that a send tries the socket first.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

asio::awaitable<http::Error> Conn::send(const TextFrame& frame) {
  std::string_view bytes = frame.bytes();
  boost::system::error_code ec;
  std::size_t n = socket_.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block) {
    n = 0;
    ec = {};
  }
  if (!ec && n < bytes.size()) {
    // The client reads slower than it is sent to: wait until it has taken the rest.
    std::tie(ec, n) = co_await asio::async_write(socket_, asio::buffer(bytes.substr(n)));
  }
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
