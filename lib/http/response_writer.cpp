#include "http/response_writer.hpp"

#include <algorithm>
#include <iterator>

#include "http/request.hpp"
#include "log/log.hpp"

namespace fenwarp::http {

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  if (status_ != 0) {
    return;
  }
  // Names of tokens are equal in canonical form when they are equal but for case.
  const bool token = isToken(name);
  for (auto& [n, v] : headers_) {
    if (token ? equalFold(n, name) : n == name) {
      v = value;
      return;
    }
  }
  auto& [n, v] = addHeader();
  n.assign(name);
  canonicalizeHeaderName(n);
  v.assign(value);
}

void ResponseWriter::setCanonicalHeader(std::string_view name, std::string_view value) {
  if (status_ != 0) {
    return;
  }
  for (auto& [n, v] : headers_) {
    if (n == name) {
      v = value;
      return;
    }
  }
  auto& [n, v] = addHeader();
  n.assign(name);
  v.assign(value);
}

std::pair<std::string, std::string>& ResponseWriter::addHeader() {
  if (headers_.capacity() == 0) {
    headers_.reserve(4);  // enough for every reply of the system, in one allocation
  }
  if (spare_.empty()) {
    headers_.emplace_back();
  } else {
    headers_.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
  return headers_.back();
}

ResponseWriter::Storage ResponseWriter::release() && {
  for (auto& [name, value] : headers_) {
    name.clear();
    value.clear();
  }
  if (spare_.empty()) {
    spare_.swap(headers_);  // no spares left: the emptied pairs become the spares at once
  } else {
    std::move(headers_.begin(), headers_.end(), std::back_inserter(spare_));
    headers_.clear();
  }
  body_.clear();
  return {std::move(headers_), std::move(spare_), std::move(body_)};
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

void ResponseWriter::writeLine(std::string_view line) {
  if (handedOver_) {
    log::print("http: " + std::to_string(line.size() + 1) +
               " body bytes not sent: the connection was handed over");
    return;
  }
  if (status_ == 0) {
    status_ = 200;
  }
  body_ += line;
  body_ += '\n';
}

void ResponseWriter::handOver(Successor next) {
  if (status_ == 0) {
    status_ = 200;
  }
  handedOver_ = true;
  successor_ = std::move(next);
}

ResponseWriter ResponseWriter::withoutConnection() {
  ResponseWriter w;
  w.handedOver_ = true;
  return w;
}

void writeError(ResponseWriter& w, std::string_view message, unsigned status) {
  w.setCanonicalHeader("Content-Type", "text/plain; charset=utf-8");
  w.setCanonicalHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  // One write: after a hand-over, one dropped body is one diagnostic line.
  w.writeLine(message);
}

}  // namespace fenwarp::http
