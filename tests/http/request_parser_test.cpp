#include "http/request_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace fenwarp::http {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using Result = HeadScanner::Result;
using BodyResult = RequestBody::Result;

const char* nameOf(Result r) {
  switch (r) {
    case Result::incomplete:
      return "incomplete";
    case Result::complete:
      return "complete";
    case Result::malformed:
      return "malformed";
    case Result::tooLarge:
      return "tooLarge";
  }
  return "?";
}

// What a scanner said about a stream of bytes, and when it first knew.
struct Scan {
  Result result = Result::incomplete;
  std::size_t at = 0;      // bytes received when the scanner stopped saying incomplete
  std::size_t length = 0;  // the head's length, on complete
};

// Scans `bytes` as they arrive, one more byte at a time from `first` bytes on, with one scanner.
Scan scanGrowing(std::string_view bytes, std::size_t first = 1) {
  HeadScanner scanner;
  for (std::size_t k = first; k <= bytes.size(); ++k) {
    Result r = scanner.scan(bytes.substr(0, k));
    if (r != Result::incomplete) {
      return {r, k, scanner.length()};
    }
  }
  return {Result::incomplete, bytes.size(), 0};
}

// Scans `bytes` byte by byte and in every split into two reads; all ways must agree with one
// read of the whole. Returns the byte-by-byte scan.
Scan scanAllWays(std::string_view bytes) {
  HeadScanner once;
  const Result whole = once.scan(bytes);
  const Scan grown = scanGrowing(bytes);
  EXPECT_EQ(nameOf(grown.result), nameOf(whole));
  if (whole == Result::complete) {
    EXPECT_EQ(grown.length, once.length());
    EXPECT_EQ(grown.at, grown.length) << "a head is complete with its last byte";
  }
  for (std::size_t k = 1; k < bytes.size(); ++k) {
    HeadScanner scanner;
    Result r = scanner.scan(bytes.substr(0, k));
    if (k < grown.at) {
      EXPECT_EQ(nameOf(r), nameOf(Result::incomplete)) << "split at " << k;
      r = scanner.scan(bytes);
    }
    EXPECT_EQ(nameOf(r), nameOf(grown.result)) << "split at " << k;
    if (r == Result::complete) {
      EXPECT_EQ(scanner.length(), grown.length) << "split at " << k;
    }
    if (::testing::Test::HasFailure()) {
      break;
    }
  }
  return grown;
}

// The status the layer answers `bytes` with (0: passed on), by the scanner and the parser.
unsigned verdictOf(const std::string& bytes) {
  const Scan scan = scanAllWays(bytes);
  switch (scan.result) {
    case Result::malformed:
      return 400;
    case Result::tooLarge:
      return 431;
    case Result::incomplete:
      ADD_FAILURE() << "head never complete";
      return 0;
    case Result::complete:
      break;
  }
  Request request;
  std::string storage;
  RequestParser parser(request, storage);
  return parser.parseHead(std::string_view(bytes).substr(0, scan.length)).status;
}

std::string head11(std::string_view fields) {
  return "PUT /x HTTP/1.1\r\nHost: h\r\n"s.append(fields).append("\r\n");
}
std::string head10(std::string_view fields) {
  return "PUT /x HTTP/1.0\r\n"s.append(fields).append("\r\n");
}

// Bytes of the next request on the same connection, which no head may swallow.
constexpr std::string_view pipelined = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

struct Valid {
  std::string head;
  std::string_view method, proto;
  int version;
  std::string_view target, path, host;
  Fields headers;
};

// clang-format off
const Valid validHeads[] = {
    {"GET / HTTP/1.1\r\nHost: h\r\n\r\n",
     "GET", "HTTP/1.1", 11, "/", "/", "h", {{"Host", "h"}}},
    // Repeated names stay, in order and spelled as sent.
    {"GET /a?x=1 HTTP/1.1\r\nX-A: 1\r\nHost: h:8080\r\nx-a: 2\r\nX-B: 3\r\nX-A: 4\r\n\r\n",
     "GET", "HTTP/1.1", 11, "/a?x=1", "/a", "h:8080",
     {{"X-A", "1"}, {"Host", "h:8080"}, {"x-a", "2"}, {"X-B", "3"}, {"X-A", "4"}}},
    // Values lose the blanks and tabs around them, not those inside.
    {"GET / HTTP/1.1\r\nHost: \t h \t\r\nX-T:\tv  w\t \r\nX-E:\r\nX-S:   \r\n\r\n",
     "GET", "HTTP/1.1", 11, "/", "/", "h", {{"Host", "h"}, {"X-T", "v  w"}, {"X-E", ""}, {"X-S", ""}}},
    // Bytes above 0x7F may stand in a value.
    {"GET / HTTP/1.1\r\nHost: h\r\nX-U: caf\xc3\xa9\r\n\r\n",
     "GET", "HTTP/1.1", 11, "/", "/", "h", {{"Host", "h"}, {"X-U", "caf\xc3\xa9"}}},
    // The method is any token, kept as sent.
    {"get / HTTP/1.1\r\nHost: h\r\n\r\n",
     "get", "HTTP/1.1", 11, "/", "/", "h", {{"Host", "h"}}},
    // A full URL names the path and the host, over the Host header.
    {"GET http://h:8/p?q HTTP/1.1\r\nHost: other\r\n\r\n",
     "GET", "HTTP/1.1", 11, "http://h:8/p?q", "/p", "h:8", {{"Host", "other"}}},
    {"GET http://u@h/%41b HTTP/1.1\r\nHost: other\r\n\r\n",
     "GET", "HTTP/1.1", 11, "http://u@h/%41b", "/Ab", "h", {{"Host", "other"}}},
    {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
     "OPTIONS", "HTTP/1.1", 11, "*", "*", "h", {{"Host", "h"}}},
    {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n",
     "CONNECT", "HTTP/1.1", 11, "h:443", "", "h:443", {{"Host", "h:443"}}},
    // Percent escapes are decoded in the path only; "+" is no blank.
    {"GET /%76%31/state HTTP/1.1\r\nHost: h\r\n\r\n",
     "GET", "HTTP/1.1", 11, "/%76%31/state", "/v1/state", "h", {{"Host", "h"}}},
    {"GET /a%2Fb+c%7e%7E?%41 HTTP/1.1\r\nHost: h\r\n\r\n",
     "GET", "HTTP/1.1", 11, "/a%2Fb+c%7e%7E?%41", "/a/b+c~~", "h", {{"Host", "h"}}},
    {"GET /%2541 HTTP/1.1\r\nHost: h\r\n\r\n",
     "GET", "HTTP/1.1", 11, "/%2541", "/%41", "h", {{"Host", "h"}}},
    {"GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n",
     "GET", "HTTP/1.1", 11, "/a%00b", "/a\0b"sv, "h", {{"Host", "h"}}},
    {"GET / HTTP/1.0\r\n\r\n",
     "GET", "HTTP/1.0", 10, "/", "/", "", {}},
    // A later minor version of HTTP/1 is served as HTTP/1.1.
    {"GET / HTTP/1.2\r\nHost: h\r\n\r\n",
     "GET", "HTTP/1.2", 11, "/", "/", "h", {{"Host", "h"}}},
    {"POST /f HTTP/1.0\r\nHost: h\r\n\r\n",
     "POST", "HTTP/1.0", 10, "/f", "/f", "h", {{"Host", "h"}}},
};
// clang-format on

TEST(ParseHead, ValidHeads) {
  for (const Valid& c : validHeads) {
    SCOPED_TRACE(c.head);
    const std::string bytes = c.head + std::string(pipelined);
    const Scan scan = scanAllWays(bytes);
    ASSERT_EQ(nameOf(scan.result), nameOf(Result::complete));
    ASSERT_EQ(scan.length, c.head.size());

    Request r;
    std::string storage;
    RequestParser parser(r, storage);
    HeadVerdict verdict = parser.parseHead(std::string_view(bytes).substr(0, scan.length));
    ASSERT_EQ(verdict.status, 0u) << verdict.cause;
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.proto, c.proto);
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.host, c.host);
    Fields got;
    for (const Field& f : r.headers) {
      got.emplace_back(f.name, f.value);
    }
    EXPECT_EQ(got, c.headers);
  }
}

TEST(ParseHead, HeaderLookupIgnoresCase) {
  const std::string head = "GET / HTTP/1.1\r\nX-A: 1\r\nHost: h\r\nx-a: 2\r\nX-A: 3\r\n\r\n";
  Request r;
  std::string storage;
  RequestParser parser(r, storage);
  ASSERT_EQ(parser.parseHead(head).status, 0u);
  EXPECT_EQ(r.header("x-A"), "1");
  EXPECT_EQ(r.header("HOST"), "h");
  EXPECT_EQ(r.header("X-B"), std::nullopt);
  EXPECT_EQ(r.headerCount("X-a"), 3u);
  std::vector<std::string_view> values;
  r.forEachValue("X-A", [&](std::string_view v) { values.push_back(v); });
  EXPECT_EQ(values, (std::vector<std::string_view>{"1", "2", "3"}));
}

// Heads the scanner must refuse as soon as `known` has arrived, whatever `rest` holds.
struct EarlyRefusal {
  std::string known, rest;
};

// clang-format off
const EarlyRefusal scannerRefusals[] = {
    // Bare LF line ends.
    {"GET / HTTP/1.1\n", "Host: h\n\n"},
    {"GET / HTTP/1.1\r\nHost: h\n", "\r\n"},
    {"GET / HTTP/1.1\r\nHost: h\r\n\n", ""},
    // Folded lines, and white space between the request line and the first header.
    {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n ", "b\r\n\r\n"},
    {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n\t", "b\r\n\r\n"},
    {"GET / HTTP/1.1\r\n ", "Host: h\r\n\r\n"},
};
// clang-format on

TEST(ParseHead, ScannerRefusesAsSoonAsItCanKnow) {
  for (const EarlyRefusal& c : scannerRefusals) {
    const std::string bytes = c.known + c.rest;
    SCOPED_TRACE(bytes);
    const Scan scan = scanAllWays(bytes);
    EXPECT_EQ(nameOf(scan.result), nameOf(Result::malformed));
    EXPECT_EQ(scan.at, c.known.size());
  }
}

struct Refusal {
  std::string head;
  unsigned status;
};

// clang-format off
const Refusal refusals[] = {
    // Invalid percent escapes in the path.
    {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
    {"GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
    {"GET /a%4?x HTTP/1.1\r\nHost: h\r\n\r\n", 400},
    {"GET /a% HTTP/1.1\r\nHost: h\r\n\r\n", 400},
    {"GET http://h/%g0 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
    {"GET http://h%zz/p HTTP/1.1\r\nHost: h\r\n\r\n", 400},
    // Host.
    {"GET / HTTP/1.1\r\n\r\n", 400},
    {"GET http://h/ HTTP/1.1\r\n\r\n", 400},
    {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
    // Header names match in any case.
    {"GET / HTTP/1.1\r\nhost: a\r\nHOST: a\r\n\r\n", 400},
    {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
    {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
    // Versions.
    {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
    {"GET / HTTP/3.0\r\nHost: h\r\n\r\n", 505},
    {"GET / HTTP/0.9\r\nHost: h\r\n\r\n", 505},
    {"GET / HTTP/1.x\r\nHost: h\r\n\r\n", 400},
    {"GET / http/1.1\r\nHost: h\r\n\r\n", 400},
    {"GET / HTTP/1.\r\nHost: h\r\n\r\n", 400},
    {"GET /\r\nHost: h\r\n\r\n", 400},
    {"GET / \r\nHost: h\r\n\r\n", 400},
    {"GET / HTTP/1.1 \r\nHost: h\r\n\r\n", 400},
    // The request line.
    {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
    {" GET / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
    {"GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n"s, 400},
    {"GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
    {"G\x01T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
    {"GET / HTTP/1.1\rHost: h\r\n\r\n", 400},
    // Header lines.
    {head11("X: a\rb\r\n"), 400},
    {head11("X: a\r\r\n"), 400},
    {head11(": x\r\n"), 400},
    {head11("X-A : x\r\n"), 400},
    {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
    {head11("X-A\r\n"), 400},
    {head11("X(A): x\r\n"), 400},
    {head11("X: a\0b\r\n"s), 400},
    {head11("X: a\x01z\r\n"), 400},
    {head11("X: a\x7fz\r\n"), 400},
    // Transfer codings.
    {head11("Transfer-Encoding: gzip\r\n"), 501},
    {head11("Transfer-Encoding: gzip, chunked\r\n"), 501},
    {head11("Transfer-Encoding: chunked, chunked\r\n"), 501},
    {head11("transfer-ENCODING: gzip\r\n"), 501},
    {head11("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), 400},
    {head11("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400},
    {head10("Transfer-Encoding: chunked\r\n"), 400},
    // Content-Length.
    {head11("Content-Length:\r\n"), 400},
    {head11("Content-Length: +5\r\n"), 400},
    {head11("Content-Length: -1\r\n"), 400},
    {head11("Content-Length: abc\r\n"), 400},
    {head11("Content-Length: 1 2\r\n"), 400},
    {head11("Content-Length: 5, 6\r\n"), 400},
    {head11("Content-Length: 5\r\nContent-Length: 6\r\n"), 400},
    {head11("Content-Length: 99999999999999999999\r\n"), 400},
};
// clang-format on

TEST(ParseHead, Refusals) {
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(verdictOf(c.head), c.status);
  }
}

struct Framing {
  std::string head;
  bool keepAlive, expectsContinue, hasBody, chunked;
  std::uint64_t lengthRemaining;
};

// clang-format off
const Framing framings[] = {
    {head11(""), true, false, false, false, 0},
    {head11("Connection: close\r\n"), false, false, false, false, 0},
    {head11("Connection: keep-alive, Close\r\n"), false, false, false, false, 0},
    {head11("CONNECTION: close\r\n"), false, false, false, false, 0},
    {head11("Connection: upgrade\r\n"), true, false, false, false, 0},
    {head10(""), false, false, false, false, 0},
    {head10("Connection: keep-alive\r\n"), true, false, false, false, 0},
    {head10("Connection: Keep-Alive\r\n"), true, false, false, false, 0},
    {head10("Connection: keep-alive, close\r\n"), false, false, false, false, 0},
    {head11("Expect: 100-continue\r\nContent-Length: 3\r\n"), true, true, true, false, 3},
    {head11("Expect: 100-Continue\r\n"), true, true, false, false, 0},
    {head11("expect: 100-continue\r\n"), true, true, false, false, 0},
    {head11("Content-Length: 0\r\n"), true, false, false, false, 0},
    {head11("Content-Length: 5\r\n"), true, false, true, false, 5},
    {head11("Content-Length: 5\r\nContent-Length: 5\r\n"), true, false, true, false, 5},
    {head11("Content-Length: 5, 5\r\n"), true, false, true, false, 5},
    {head10("Content-Length: 7\r\n"), false, false, true, false, 7},
    {head11("Transfer-Encoding: chunked\r\n"), true, false, true, true, 0},
    {head11("Transfer-Encoding: CHUNKED\r\n"), true, false, true, true, 0},
};
// clang-format on

TEST(ParseHead, Framing) {
  for (const Framing& c : framings) {
    SCOPED_TRACE(c.head);
    Request r;
    std::string storage;
    RequestParser parser(r, storage);
    HeadVerdict verdict = parser.parseHead(c.head);
    ASSERT_EQ(verdict.status, 0u) << verdict.cause;
    EXPECT_EQ(parser.keepAlive(), c.keepAlive);
    EXPECT_EQ(parser.expectsContinue(), c.expectsContinue);
    EXPECT_EQ(parser.hasBody(), c.hasBody);
    EXPECT_EQ(parser.chunked(), c.chunked);
    EXPECT_EQ(parser.lengthRemaining(), c.lengthRemaining);
  }
}

// A head of exactly `size` bytes: a request line, a Host line and lines of padding.
std::string headOfSize(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  std::size_t remaining = size - head.size() - 2;
  while (remaining > 0) {
    std::size_t line = remaining <= 2000 ? remaining : 1000;
    head += "X-Pad: ";
    head.append(line - 9, 'a');
    head += "\r\n";
    remaining -= line;
  }
  return head + "\r\n";
}

TEST(HeadScanner, LimitIsExact) {
  const std::size_t near = maxHeadBytes - 3000;

  const std::string fits = headOfSize(maxHeadBytes) + std::string(pipelined);
  HeadScanner once;
  ASSERT_EQ(nameOf(once.scan(fits)), nameOf(Result::complete));
  EXPECT_EQ(once.length(), maxHeadBytes);
  const Scan grown = scanGrowing(fits, near);
  EXPECT_EQ(nameOf(grown.result), nameOf(Result::complete));
  EXPECT_EQ(grown.at, maxHeadBytes);
  Request r;
  std::string storage;
  RequestParser parser(r, storage);
  EXPECT_EQ(parser.parseHead(std::string_view(fits).substr(0, maxHeadBytes)).status, 0u);

  // One byte more is too large, even when the whole head has arrived.
  const std::string over = headOfSize(maxHeadBytes + 1);
  HeadScanner whole;
  EXPECT_EQ(nameOf(whole.scan(over)), nameOf(Result::tooLarge));
  const Scan overGrown = scanGrowing(over, near);
  EXPECT_EQ(nameOf(overGrown.result), nameOf(Result::tooLarge));
  EXPECT_EQ(overGrown.at, maxHeadBytes);
}

TEST(ParseHead, LongHeaderValue) {
  const std::string value(200 * 1024, 'v');
  const std::string head = head11("X-Long: " + value + "\r\n");
  Request r;
  std::string storage;
  RequestParser parser(r, storage);
  ASSERT_EQ(parser.parseHead(head).status, 0u);
  EXPECT_EQ(r.header("x-long"), value);
}

// Discards the body that follows `head` from `bytes`, given to the parser as they arrive in
// `pieces` (the lengths of the reads; the last read takes the rest), the way a connection
// does: each call gets all bytes not yet used. Returns the result and the bytes left unused.
std::pair<BodyResult, std::string> discard(const std::string& head, std::string_view bytes,
                                           const std::vector<std::size_t>& pieces) {
  Request r;
  std::string storage;
  RequestParser parser(r, storage);
  EXPECT_EQ(parser.parseHead(head).status, 0u);
  RequestBody body = parser.body();
  std::string buffer;
  std::size_t given = 0;
  BodyResult result = BodyResult::needMore;
  for (std::size_t i = 0; i <= pieces.size() && given < bytes.size(); ++i) {
    std::size_t n = i < pieces.size() ? pieces[i] : bytes.size() - given;
    buffer.append(bytes.substr(given, n));
    given += n;
    std::size_t used = 12345;
    result = body.discard(buffer, used);
    EXPECT_LE(used, buffer.size());
    buffer.erase(0, std::min(used, buffer.size()));
    if (result != BodyResult::needMore) {
      return {result, buffer + std::string(bytes.substr(given))};
    }
  }
  return {result, buffer};
}

// Checks the body is discarded whole and the next request left, in one read, one byte at a
// time, and in every split into two reads.
void expectDiscarded(const std::string& head, std::string_view body) {
  const std::string bytes = std::string(body) + std::string(pipelined);
  std::vector<std::vector<std::size_t>> ways{{}, std::vector<std::size_t>(bytes.size(), 1)};
  for (std::size_t k = 0; k <= bytes.size(); ++k) {
    ways.push_back({k});
  }
  for (const auto& pieces : ways) {
    SCOPED_TRACE(pieces.size() == 1 ? "split at " + std::to_string(pieces[0])
                                    : std::to_string(pieces.size()) + " pieces");
    auto [result, left] = discard(head, bytes, pieces);
    EXPECT_EQ(result, BodyResult::done);
    EXPECT_EQ(left, pipelined);
  }
}

TEST(DiscardBody, ContentLength) {
  expectDiscarded(head11("Content-Length: 10\r\n"), "0123456789");
}

TEST(DiscardBody, ChunkedWithExtensionsAndTrailers) {
  expectDiscarded(head11("Transfer-Encoding: chunked\r\n"),
                  "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE;a=\"b c\";d\r\n in\r\n\r\nchunks.\r\n"
                  "0\r\nTrailer: x\r\nT2: y\r\n\r\n");
}

TEST(DiscardBody, ChunkedEmpty) {
  expectDiscarded(head11("Transfer-Encoding: chunked\r\n"), "0\r\n\r\n");
  expectDiscarded(head11("Transfer-Encoding: chunked\r\n"), "0\r\nT: x\r\n\r\n");
}

TEST(DiscardBody, BadChunksAreErrors) {
  const std::string head = head11("Transfer-Encoding: chunked\r\n");
  for (std::string_view body :
       {"zz\r\nab\r\n0\r\n\r\n"sv, "4\r\nWikiXX\r\n0\r\n\r\n"sv, "-1\r\n\r\n0\r\n\r\n"sv,
        "FFFFFFFFFFFFFFFFF\r\n"sv, "4\nWiki\r\n0\r\n\r\n"sv}) {
    SCOPED_TRACE(body);
    const std::string bytes = std::string(body) + std::string(pipelined);
    EXPECT_EQ(discard(head, bytes, {}).first, BodyResult::error);
    EXPECT_EQ(discard(head, bytes, std::vector<std::size_t>(bytes.size(), 1)).first,
              BodyResult::error);
  }
}

// Framing lines ended by a bare LF are errors at once, not lines waiting for their CRLF, and a LF
// inside a quoted chunk extension is not part of it. LF bytes inside chunk data are data.
TEST(DiscardBody, BareLineFeedInFramingIsAnError) {
  const std::string head = head11("Transfer-Encoding: chunked\r\n");
  for (std::string_view body : {"3\nabc\n0\n\n"sv, "3\r\nabc\r\n0\n\n"sv, "3\r\nabc\n0\r\n\r\n"sv,
                                "0\n\n"sv, "0\r\nT: x\n\r\n"sv, "0;e\r\nT: x\r\n\n"sv,
                                "2\r\na\r\ne"sv, "3;a=\"x\ny\"\r\nabc\r\n0\r\n\r\n"sv}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(discard(head, body, {}).first, BodyResult::error);
    EXPECT_EQ(discard(head, body, std::vector<std::size_t>(body.size(), 1)).first,
              BodyResult::error);
  }
  expectDiscarded(head, "1\r\n\n\r\n3\r\na\nb\r\n0\r\n\r\n");
}

TEST(DiscardBody, WaitsForMore) {
  auto [result, left] = discard(head11("Content-Length: 10\r\n"), "01234", {});
  EXPECT_EQ(result, BodyResult::needMore);
  EXPECT_EQ(left, "");
  std::tie(result, left) = discard(head11("Transfer-Encoding: chunked\r\n"), "4\r\nWi", {});
  EXPECT_EQ(result, BodyResult::needMore);
}

}  // namespace
}  // namespace fenwarp::http
