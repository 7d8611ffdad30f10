#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/reply.hpp"
#include "net/upgraded.hpp"

namespace fenwarp::http {

// What serves a connection once it is handed over: given the connection after the reply head
// has gone out, it starts what owns the connection from then on, on the connection's worker.
// It runs after the request has ended, so it holds copies only, never a view into the request.
using Successor = std::function<void(net::Upgraded)>;

// What a handler writes its reply through. Headers are set before the status; the status is
// written once; the body is held until the handler returns, when the layer frames and sends
// the reply. A handler that writes nothing gets an empty 200.
class ResponseWriter {
 public:
  // The header list and body of earlier replies, for a writer to take over with their
  // capacity: it then allocates nothing until it outgrows what the earlier ones held.
  struct Storage {
    HeaderList headers;  // empty
    HeaderList spare;    // emptied pairs, their strings with their capacity
    std::string body;    // empty
  };

  ResponseWriter() = default;
  explicit ResponseWriter(Storage storage)
      : headers_(std::move(storage.headers)),
        spare_(std::move(storage.spare)),
        body_(std::move(storage.body)) {}
  ResponseWriter(ResponseWriter&&) = default;
  ResponseWriter& operator=(ResponseWriter&&) = default;

  // This writer's header list and body, emptied, for a later writer.
  Storage release() &&;

  // A writer with no connection behind it, for what reports a failure after the hand-over:
  // what is written to it is dropped with a log line, as on the request's writer once handed
  // over.
  static ResponseWriter withoutConnection();

  // Sets header `name` (sent in canonical form) to `value`, replacing earlier values. Has no
  // effect once the status is written.
  void setHeader(std::string_view name, std::string_view value);
  // setHeader() for a name given in canonical form already, such as the layer's own.
  void setCanonicalHeader(std::string_view name, std::string_view value);
  void deleteHeader(std::string_view name);
  // The value of header `name`, or nothing.
  std::optional<std::string_view> header(std::string_view name) const;

  // Writes the status. Only the first one counts; a later one is dropped with a log line.
  void writeHeader(unsigned status);
  // Appends to the body, writing the status 200 first if none was written.
  void write(std::string_view data);
  // Appends `line` and a newline to the body, as one write.
  void writeLine(std::string_view line);

  // Hands the connection over. Once the handler has returned, the layer sends the reply head
  // (the status written before, or 200), gives the connection to `next` and frees the request
  // and its own state; when the head cannot be sent (the client is gone), `next` never runs.
  // `next` outlives the request: it may capture copies of it only.
  // Later writes here are dropped with a log line.
  void handOver(Successor next);
  // The successor given to handOver(), once.
  Successor takeSuccessor() { return std::move(successor_); }

  unsigned status() const { return status_ == 0 ? 200 : status_; }
  const HeaderList& headers() const { return headers_; }
  std::string_view body() const { return body_; }
  bool handedOver() const { return handedOver_; }

 private:
  // A new last header, in a spare pair where there is one.
  std::pair<std::string, std::string>& addHeader();

  HeaderList headers_;
  HeaderList spare_;
  std::string body_;
  Successor successor_;
  unsigned status_ = 0;
  bool handedOver_ = false;
};

// Replies with `status` and `message` as plain text: sets "Content-Type" and
// "X-Content-Type-Options", writes the status, then the message and a newline.
void writeError(ResponseWriter& w, std::string_view message, unsigned status);

}  // namespace fenwarp::http
