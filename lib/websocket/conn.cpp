#include "websocket/conn.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace fenwarp::websocket {

Conn::Conn(net::Upgraded connection)
    : executor_(connection.socket().get_executor()), task_(connection.takeTask()) {
  net::Socket& socket = connection.socket();
  boost::system::error_code ec;
  protocol_ = socket.local_endpoint(ec).protocol();
  fd_ = socket.release(ec);
  if (fd_ >= 0) {
    // A write that would wait returns at once, so that a send tries the socket first.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
}

Conn::~Conn() {
  if (waiting_ != nullptr) {
    waiting_->connGone = true;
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
  if (waiting_ != nullptr) {
    // The waiting send's socket holds the descriptor: closing it ends that send.
    boost::system::error_code ignored;
    waiting_->socket.close(ignored);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

}  // namespace fenwarp::websocket
