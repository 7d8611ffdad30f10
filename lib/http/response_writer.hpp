#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include "http/socket.hpp"

#include "http/context.hpp"
#include "http/reply.hpp"

namespace fenwarp::http {

// What a handler writes its reply through. Headers are set before the status; the status is
// written once; the body is held until the handler returns, when the layer frames and sends
// the reply. A handler that writes nothing gets an empty 200.
class ResponseWriter {
 public:
  using Socket = http::Socket;

  // `onHandOver` runs when the connection is handed over, before the reply head is sent.
  ResponseWriter(Socket& socket, const Context& context, std::function<void()> onHandOver = {})
      : socket_(socket), context_(context), onHandOver_(std::move(onHandOver)) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Sets header `name` (sent in canonical form) to `value`, replacing earlier values. Has no
  // effect once the status is written.
  void setHeader(std::string_view name, std::string_view value);
  void deleteHeader(std::string_view name);
  // The value of header `name`, or nothing.
  std::optional<std::string_view> header(std::string_view name) const;

  // Writes the status. Only the first one counts; a later one is dropped with a log line.
  void writeHeader(unsigned status);
  // Appends to the body, writing the status 200 first if none was written.
  void write(std::string_view data);

  // Sends the reply head (the status written before, or 200) and hands the connection over to
  // the caller; the layer no longer touches it, and later writes here are dropped with a log
  // line. When the head cannot be sent, the request's context is cancelled: the client is gone.
  boost::asio::awaitable<Socket> hijack();

  unsigned status() const { return status_ == 0 ? 200 : status_; }
  const HeaderList& headers() const { return headers_; }
  std::string_view body() const { return body_; }
  bool hijacked() const { return hijacked_; }

 private:
  Socket& socket_;
  const Context& context_;
  std::function<void()> onHandOver_;
  HeaderList headers_;
  std::string body_;
  unsigned status_ = 0;
  bool hijacked_ = false;
};

// Replies with `status` and `message` as plain text: sets "Content-Type" and
// "X-Content-Type-Options", writes the status, then the message and a newline.
void writeError(ResponseWriter& w, std::string_view message, unsigned status);

}  // namespace fenwarp::http
