// The request head scanner, the head parser and the body discard, fed with what a client may
// send on a connection: leading blank lines, a head, then body bytes and whatever follows.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "check.hpp"
#include "http/request_parser.hpp"

namespace {

using fenwarp::fuzz::check;
using fenwarp::fuzz::within;
using fenwarp::http::HeadScanner;
using fenwarp::http::HeadVerdict;
using fenwarp::http::Request;
using fenwarp::http::RequestBody;
using fenwarp::http::RequestParser;

// A byte RFC 9110 allows in a token, such as a header name.
bool isTchar(unsigned char c) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         extra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (unsigned char c : s) {
    if (!isTchar(c)) {
      return false;
    }
  }
  return true;
}

struct Scan {
  HeadScanner::Result result;
  std::size_t length;
  bool operator==(const Scan&) const = default;
};

Scan scanWhole(std::string_view data) {
  HeadScanner scanner;
  HeadScanner::Result result = scanner.scan(data);
  return {result, result == HeadScanner::Result::complete ? scanner.length() : 0};
}

// Scans `data` as it would arrive in two reads, split at `cut`.
Scan scanSplit(std::string_view data, std::size_t cut) {
  HeadScanner scanner;
  HeadScanner::Result first = scanner.scan(data.substr(0, cut));
  if (first == HeadScanner::Result::complete) {
    check(scanner.length() <= cut, "a complete head lies within the bytes scanned");
    return {first, scanner.length()};
  }
  if (first != HeadScanner::Result::incomplete) {
    return {first, 0};
  }
  HeadScanner::Result second = scanner.scan(data);
  return {second, second == HeadScanner::Result::complete ? scanner.length() : 0};
}

struct Discard {
  RequestBody::Result result;
  std::size_t used;
  std::uint64_t bodyBytes;
  bool operator==(const Discard&) const = default;
};

// Discards the body from `rest` as the connection does: each read appends to the buffer, the
// body is given all that is buffered, and what it used is dropped. The first read ends at
// `cut`, the next ones take `step` bytes each.
Discard discardSplit(RequestBody body, std::string_view rest, std::size_t cut, std::size_t step) {
  std::string buffer;
  std::size_t received = 0;
  std::size_t total = 0;
  RequestBody::Result result = RequestBody::Result::needMore;
  for (std::size_t end = cut; result == RequestBody::Result::needMore;) {
    end = std::min(end, rest.size());
    buffer.append(rest.substr(received, end - received));
    received = end;
    std::size_t used = 0;
    result = body.discard(buffer, used);
    check(used <= buffer.size(), "the discard uses no more than it was given");
    // So that the connection's bounds on the body and on its framing count every byte received.
    check(result != RequestBody::Result::needMore || used == buffer.size(),
          "an unfinished body uses all it was given");
    buffer.erase(0, used);
    total += used;
    if (received == rest.size()) {
      break;
    }
    end += step;
  }
  return {result, total, body.bytes()};
}

// The head that the fields of `r` spell, in the canonical form.
std::string rebuild(const Request& r) {
  std::string head;
  head.append(r.method).append(" ").append(r.target).append(" ").append(r.proto).append("\r\n");
  for (const auto& f : r.headers) {
    head.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

void checkValidHead(const Request& r, std::string_view head, const std::string& storage) {
  // A head of a later HTTP/1 minor version is parsed from a copy that the parser holds.
  const bool copied = r.proto != "HTTP/1.0" && r.proto != "HTTP/1.1";
  check(copied || (within(r.method, head) && within(r.target, head)),
        "the request line's fields point into the head");
  check(within(r.proto, head), "the protocol text points into the head");
  check(isToken(r.method), "a method is a token");
  check(r.version == 10 || r.version == 11, "a valid request is HTTP/1.0 or HTTP/1.1");
  check(r.proto.starts_with("HTTP/1."), "the protocol text is HTTP/1.x");
  check(copied || within(r.path, head) || within(r.path, storage),
        "the path points into head or storage");
  check(copied || within(r.host, head), "the host points into the head");
  for (const auto& f : r.headers) {
    check(copied || (within(f.name, head) && within(f.value, head)),
          "header fields point into the head");
    check(isToken(f.name), "a header name is a token");
    check(f.value.find_first_of("\r\n") == std::string_view::npos,
          "a header value holds no line break");
  }
  check(r.headerCount("host") <= 1, "more than one Host is refused");
  check(r.version == 10 || r.headerCount("host") == 1, "HTTP/1.1 without Host is refused");
  check(r.headerCount("content-length") == 0 || r.headerCount("transfer-encoding") == 0,
        "Content-Length beside Transfer-Encoding is refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // As the connection does, blank lines before a request are skipped.
  while (input.starts_with("\r\n")) {
    input.remove_prefix(2);
  }
  if (input.empty()) {
    return 0;
  }
  // Where a slow client's first read would end, taken from the input itself.
  const std::size_t cut = static_cast<unsigned char>(input.back()) * input.size() / 256;

  const Scan whole = scanWhole(input);
  check(scanSplit(input, cut) == whole, "the scan's verdict does not depend on how bytes arrive");
  if (whole.result != HeadScanner::Result::complete) {
    return 0;
  }
  check(whole.length <= input.size(), "a complete head lies within the input");
  const std::string_view head = input.substr(0, whole.length);
  check(head.ends_with("\r\n\r\n"), "a head ends with an empty line");

  Request request;
  std::string storage;
  RequestParser parser(request, storage);
  const HeadVerdict verdict = parser.parseHead(head);
  check(verdict.status == 0 || verdict.status == 400 || verdict.status == 501 ||
            verdict.status == 505,
        "a refused head gets 400, 501 or 505");
  if (verdict.status != 0) {
    return 0;
  }
  checkValidHead(request, head, storage);

  // The fields, written out again, make a head that parses to the same fields.
  const std::string again = rebuild(request);
  check(scanWhole(again) == Scan{HeadScanner::Result::complete, again.size()},
        "a rebuilt head scans as complete");
  Request second;
  std::string secondStorage;
  RequestParser reparser(second, secondStorage);
  check(reparser.parseHead(again).status == 0, "a rebuilt head is valid");
  check(second.method == request.method && second.target == request.target &&
            second.proto == request.proto && second.version == request.version &&
            second.path == request.path && second.host == request.host,
        "a rebuilt head has the same request line, path and host");
  check(second.headers.size() == request.headers.size(), "a rebuilt head has the same headers");
  for (std::size_t i = 0; i < second.headers.size(); ++i) {
    check(second.headers[i].name == request.headers[i].name &&
              second.headers[i].value == request.headers[i].value,
          "a rebuilt head has the same headers");
  }
  check(reparser.hasBody() == parser.hasBody() && reparser.chunked() == parser.chunked(),
        "a rebuilt head has the same framing");

  if (!parser.hasBody()) {
    return 0;
  }
  const std::string_view rest = input.substr(whole.length);
  const std::uint64_t length = parser.lengthRemaining();
  const Discard once = discardSplit(parser.body(), rest, rest.size(), 0);
  check(once.used <= rest.size(), "the body discard never uses more than was received");
  check(once.bodyBytes <= once.used, "the body counted is no larger than the bytes used");
  if (!reparser.chunked() && once.result == RequestBody::Result::done) {
    check(once.used == length && once.bodyBytes == length,
          "a Content-Length body is exactly that long");
  }
  if (reparser.chunked() && once.result == RequestBody::Result::done) {
    check(rest.substr(0, once.used).ends_with("\r\n\r\n"),
          "a chunked body ends with an empty line");
  }
  // The outcome, the bytes used and the body counted do not depend on the reads.
  const std::size_t split = cut < rest.size() ? cut : rest.size() / 2;
  check(discardSplit(reparser.body(), rest, split, rest.size()) == once,
        "the body discard does not depend on how bytes arrive");
  Request third;
  std::string thirdStorage;
  RequestParser byteParser(third, thirdStorage);
  check(byteParser.parseHead(head).status == 0, "a valid head is valid again");
  check(discardSplit(byteParser.body(), rest, 0, 1) == once,
        "the body discard is the same one byte at a time");
  return 0;
}
