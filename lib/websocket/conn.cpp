#include "websocket/conn.hpp"

#include <boost/asio/error.hpp>

namespace fenwarp::websocket {
namespace asio = boost::asio;

Conn::Conn(http::Upgraded connection) : connection_(std::move(connection)) {
  // A write that would wait returns at once, so that a send tries the socket first.
  boost::system::error_code ignored;
  socket().non_blocking(true, ignored);
}

std::size_t Conn::writeNow(std::string_view bytes, boost::system::error_code& ec) {
  std::size_t n = socket().write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    return 0;
  }
  return n;
}

http::Error Conn::sendError(const boost::system::error_code& ec) {
  if (!ec) {
    return {};
  }
  return http::Error(http::systemMessage(ec))
      .wrap("failed to flush")
      .wrap("failed to write frame")
      .wrap("failed to write msg");
}

void Conn::close() {
  boost::system::error_code ignored;
  socket().close(ignored);
}

}  // namespace fenwarp::websocket
