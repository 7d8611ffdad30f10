#include "websocket/conn.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace fenwarp::websocket {

Conn::Conn(net::Upgraded connection) : connection_(std::move(connection)) {
  net::Socket& socket = connection_.socket();
  boost::system::error_code ec;
  protocol_ = socket.local_endpoint(ec).protocol();
  fd_ = socket.release(ec);
  if (fd_ >= 0) {
    // A write that would wait returns at once, so that a send tries the socket first.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
}

Conn::~Conn() {
  if (sendWaits_ != nullptr) {
    *sendWaits_ = false;
  }
  close();
}

std::size_t Conn::writeNow(std::string_view bytes, boost::system::error_code& ec) {
  for (;;) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    if (errno != EINTR) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }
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
  net::Socket& socket = connection_.socket();
  if (socket.is_open()) {
    socket.close(ignored);  // a send was waiting: the socket holds the descriptor
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

}  // namespace fenwarp::websocket
