#include "http/request_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "http/chars.hpp"
#include "http/target.hpp"
#include "net/boost_compat.hpp"

namespace fenwarp::http {
namespace {

namespace beast = boost::beast;

// The major version of a well-formed "HTTP/<major>.<minor>" text, or -1.
int majorVersion(std::string_view proto) {
  if (proto.substr(0, 5) != "HTTP/") {
    return -1;
  }
  proto.remove_prefix(5);
  std::size_t dot = proto.find('.');
  if (dot == 0 || dot > 3 || dot == std::string_view::npos || dot + 1 == proto.size() ||
      proto.size() - dot - 1 > 3) {
    return -1;
  }
  int major = 0;
  for (std::size_t i = 0; i < proto.size(); ++i) {
    if (i == dot) {
      continue;
    }
    if (!isDigit(proto[i])) {
      return -1;
    }
    if (i < dot) {
      major = major * 10 + (proto[i] - '0');
    }
  }
  return major;
}

// The protocol text at the end of the request line that starts `head`.
std::string_view protoOf(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::size_t space = line.rfind(' ');
  return space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
}

// Characters allowed in a Host header: those of a registered name, an IPv6 literal and a port.
bool validHost(std::string_view host) {
  static constexpr CharSet allowed(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:[]%");
  return allowed.containsAll(host);
}

// Calls `visit(token)` for each comma-separated, blank-trimmed, non-empty token of `value`.
template <typename Visit>
void forEachToken(std::string_view value, Visit&& visit) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    static constexpr CharSet blanks(" \t");
    if (std::string_view token = blanks.trim(value.substr(0, comma)); !token.empty()) {
      visit(token);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

bool HeadScanner::bareCarriageReturn(std::string_view data, std::size_t end) {
  // Every CR before `end` must be followed by a LF; a CR at end - 1 waits for the next byte.
  checked_ = std::max(checked_, next_);
  while (checked_ + 1 < end) {
    const void* found = std::memchr(data.data() + checked_, '\r', end - 1 - checked_);
    if (found == nullptr) {
      checked_ = end - 1;
      return false;
    }
    std::size_t cr = static_cast<const char*>(found) - data.data();
    if (data[cr + 1] != '\n') {
      return true;
    }
    checked_ = cr + 1;
  }
  return false;
}

HeadScanner::Result HeadScanner::scan(std::string_view data) {
  const std::size_t limit = std::min(data.size(), maxHeadBytes);
  while (next_ < limit) {
    // A continuation line (obsolete line folding) is refused rather than unfolded.
    if (next_ > 0 && (data[next_] == ' ' || data[next_] == '\t')) {
      return Result::malformed;
    }
    const void* found = std::memchr(data.data() + next_, '\n', limit - next_);
    if (found == nullptr) {
      break;
    }
    std::size_t lf = static_cast<const char*>(found) - data.data();
    if (lf == 0 || data[lf - 1] != '\r' || bareCarriageReturn(data, lf)) {
      return Result::malformed;
    }
    const bool emptyLine = lf == next_ + 1;
    next_ = lf + 1;
    if (emptyLine) {
      length_ = next_;
      return Result::complete;
    }
  }
  // The rest holds no LF, so it all belongs to the head.
  if (bareCarriageReturn(data, limit)) {
    return Result::malformed;
  }
  return data.size() >= maxHeadBytes ? Result::tooLarge : Result::incomplete;
}

RequestParser::RequestParser(Request& request, std::string& pathStorage)
    : request_(request), pathStorage_(pathStorage) {
  header_limit(static_cast<std::uint32_t>(maxHeadBytes));
  // No limit: a body is never parsed here. Not boost::none, which Beast before 1.81 takes for a
  // limit below every length.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

HeadVerdict RequestParser::parseHead(std::string_view head) {
  // The parser rejects every version but 1.x alike; a well-formed other one is unsupported.
  const std::string_view proto = protoOf(head);
  if (int major = majorVersion(proto); major >= 0 && major != 1) {
    return {505, "unsupported protocol version"};
  }
  // Beast knows HTTP/1.0 and 1.1 only: a later HTTP/1 minor version is parsed as 1.1.
  if (proto.size() == 8 && proto.starts_with("HTTP/1.") && proto[7] > '1' && proto[7] <= '9') {
    rewritten_.assign(head);
    rewritten_[proto.data() + 7 - head.data()] = '1';
    head = rewritten_;
    laterProto_ = proto;
  }
  error_code ec;
  put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec || !is_header_done()) {
    if (net::badContentLength(ec)) {
      return {400, "bad Content-Length"};
    }
    if (ec == beast::http::error::bad_transfer_encoding) {
      return {400, "bad Transfer-Encoding"};
    }
    return {400, "malformed request"};
  }
  if (!laterProto_.empty()) {
    request_.proto = laterProto_;
  }
  lengthRemaining_ = content_length_remaining().value_or(0);
  return validate();
}

void RequestParser::on_request_impl(verb, string_view method, string_view target, int version,
                                    error_code&) {
  request_.method = method;
  request_.target = target;
  request_.version = version >= 11 ? 11 : version;
  // The protocol text follows the target and one blank.
  request_.proto = std::string_view(target.data() + target.size() + 1, 8);
}

void RequestParser::on_field_impl(field f, string_view name, string_view value, error_code&) {
  request_.headers.push_back({name, value});
  // Beast has matched the name already, whatever its case: the fields that frame the request
  // are noted here, and checked once the head is whole.
  switch (f) {
    case field::host:
      ++hosts_;
      request_.host = value;
      break;
    case field::transfer_encoding:
      transferEncoding_ = true;
      forEachToken(value, [&](std::string_view coding) {
        ++codings_;
        onlyChunked_ = onlyChunked_ && equalFold(coding, "chunked");
      });
      break;
    case field::connection:
      forEachToken(value, [&](std::string_view t) {
        connectionClose_ = connectionClose_ || equalFold(t, "close");
      });
      break;
    case field::expect:
      expectContinue_ = equalFold(value, "100-continue");
      break;
    default:
      break;
  }
}

HeadVerdict RequestParser::validate() {
  Request& r = request_;
  if (r.version < 10) {
    return {505, "unsupported protocol version"};
  }
  if (hosts_ > 1) {
    return {400, "too many Host headers"};
  }
  if (hosts_ == 0 && r.version == 11) {
    return {400, "missing required Host header"};
  }
  if (!validHost(r.host)) {
    return {400, "malformed Host header"};
  }
  if (transferEncoding_) {
    if (r.version == 10) {
      return {400, "Transfer-Encoding in an HTTP/1.0 request"};
    }
    // With a Content-Length beside it, the parser has refused the request already.
    if (!onlyChunked_ || codings_ != 1) {
      return {501, "unsupported transfer encoding"};
    }
  }

  Target target;
  if (!parseTarget(r.method, r.target, pathStorage_, target)) {
    return {400, "malformed request target"};
  }
  r.path = target.path;
  if (!target.host.empty()) {
    r.host = target.host;
  }
  return {};
}

RequestBody RequestParser::body() const {
  RequestBody body;
  body.chunked_ = chunked();
  body.lengthRemaining_ = lengthRemaining_;
  return body;
}

RequestBody::Result RequestBody::discard(std::string_view data, std::size_t& used) {
  if (chunked_) {
    used = chunkedBody_.feed(data);
    if (chunkedBody_.failed()) {
      return Result::error;
    }
    return chunkedBody_.done() ? Result::done : Result::needMore;
  }
  used = static_cast<std::size_t>(std::min<std::uint64_t>(lengthRemaining_, data.size()));
  lengthRemaining_ -= used;
  lengthRead_ += used;
  return lengthRemaining_ == 0 ? Result::done : Result::needMore;
}

}  // namespace fenwarp::http
