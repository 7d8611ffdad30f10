#include "http/response_writer.hpp"

#include <algorithm>

#include "http/request.hpp"
#include "log/log.hpp"

namespace fenwarp::http {

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  if (status_ != 0) {
    return;
  }
  if (headers_.empty()) {
    headers_.reserve(4);  // enough for every reply of the system, in one allocation
  }
  std::string canonical = canonicalHeaderName(name);
  for (auto& [n, v] : headers_) {
    if (n == canonical) {
      v = value;
      return;
    }
  }
  headers_.emplace_back(std::move(canonical), value);
}

void ResponseWriter::deleteHeader(std::string_view name) {
  if (status_ != 0) {
    return;
  }
  std::erase_if(headers_, [&](const auto& h) { return equalFold(h.first, name); });
}

std::optional<std::string_view> ResponseWriter::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (equalFold(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

void ResponseWriter::writeHeader(unsigned status) {
  if (handedOver_) {
    log::print("http: status " + std::to_string(status) +
               " not sent: the connection was handed over");
    return;
  }
  if (status_ != 0) {
    log::print("http: superfluous status " + std::to_string(status) + " dropped: status " +
               std::to_string(status_) + " was written first");
    return;
  }
  status_ = status;
}

void ResponseWriter::write(std::string_view data) {
  if (handedOver_) {
    log::print("http: " + std::to_string(data.size()) +
               " body bytes not sent: the connection was handed over");
    return;
  }
  if (status_ == 0) {
    status_ = 200;
  }
  body_ += data;
}

void ResponseWriter::handOver(Successor next) {
  if (status_ == 0) {
    status_ = 200;
  }
  handedOver_ = true;
  successor_ = std::move(next);
}

ResponseWriter ResponseWriter::afterHandOver() {
  ResponseWriter w;
  w.handedOver_ = true;
  return w;
}

void writeError(ResponseWriter& w, std::string_view message, unsigned status) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  // One write: after a hand-over, one dropped body is one diagnostic line.
  std::string body(message);
  body += '\n';
  w.write(body);
}

}  // namespace fenwarp::http
