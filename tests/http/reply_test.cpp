/*
 * Compares serialized HTTP replies with their whole expected text, from the status line to the
 * last body byte. The Date value changes from run to run, so withoutDate checks it and puts "D" in
 * its place, after which a plain string comparison is enough. A table takes serializeReply through
 * combinations of status, body length and request properties; smaller tests cover a handler's own
 * Connection header, a head without a body, reason phrases and header name capitals.
 */
#include "http/reply.hpp"

#include <ctime>
#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "http/limits.hpp"

namespace fenwarp::http {
namespace {

// Checks that `reply` carries one Date header holding a time in [before, after] as an
// IMF-fixdate, and returns the reply with that value replaced by "D".
std::string withoutDate(std::string reply, std::time_t before, std::time_t after) {
  // Static, so the pattern is compiled once. The CRLFs on both sides make it match a whole header
  // line, and group 1 is the value alone.
  static const std::regex date(
      "\r\nDate: ((Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "GMT)\r\n");
  std::smatch m;
  if (!std::regex_search(reply, m, date)) {
    ADD_FAILURE() << "no Date header in " << reply;
    return reply;
  }
  std::tm t{};
  const std::string value = m[1].str();
  EXPECT_NE(strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t), nullptr) << value;
  // timegm recomputes tm_wday from the date, so the weekday read from the text is saved first.
  // Comparing the two catches a day name that does not fit its date.
  const std::tm parsed = t;
  const std::time_t when = timegm(&t);
  EXPECT_GE(when, before) << value;
  EXPECT_LE(when, after) << value;
  EXPECT_EQ(parsed.tm_wday, t.tm_wday) << "weekday of " << value;
  reply.replace(m.position(1), m.length(1), "D");
  // position(0) is the CR before the header, so adding 3 starts the search just past the "D" of
  // "Date:" and cannot find the same header again.
  EXPECT_EQ(reply.find("Date:", m.position(0) + 3), std::string::npos) << "two Date headers";
  return reply;
}

struct Case {
  unsigned status;
  std::string body;
  ReplyFraming framing;
  std::string expected;  // with "D" for the date
  // The value serializeReply returns. It can be false although the request allowed keeping the
  // connection, as for a long HTTP/1.0 body whose end is marked by closing.
  bool keepAliveAfter;
};

// These lie on either side of the holding limit: 2048 bytes still go out with a Content-Length,
// while 2049 are chunked under the hexadecimal size 801. Both must be defined before framingCases,
// which copies them during initialization.
const std::string longBody(heldBodyBytes + 1, 'b');
const std::string fullBody(heldBodyBytes, 'f');

// The values are whether the request is a HEAD, its HTTP version as 10 or 11, and whether the
// connection may be kept.
const ReplyFraming get11{false, 11, true}, get10{false, 10, true}, head11{true, 11, true},
    head10{true, 10, true};

// clang-format off
const Case framingCases[] = {
    {200, "", get11,
     "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nContent-Length: 0\r\n\r\n", true},
    {404, "hello", get11,
     "HTTP/1.1 404 Not Found\r\nX-A: 1\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello", true},
    {200, fullBody, get11,
     "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nContent-Length: 2048\r\n\r\n" + fullBody, true},
    // A longer body is chunked for HTTP/1.1, and ends with the connection for HTTP/1.0.
    {200, longBody, get11,
     "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
         longBody + "\r\n0\r\n\r\n", true},
    {200, longBody, get10,
     "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\n\r\n" + longBody, false},
    {200, longBody, {false, 11, false},
     "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nTransfer-Encoding: chunked\r\nConnection: close"
     "\r\n\r\n801\r\n" + longBody + "\r\n0\r\n\r\n", false},
    // HEAD: the length of the body a GET would get, no body; none when there is no body.
    {200, "hello", head11,
     "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nContent-Length: 5\r\n\r\n", true},
    {500, "not impl static\n", head10,
     "HTTP/1.1 500 Internal Server Error\r\nX-A: 1\r\nDate: D\r\nContent-Length: 16\r\n"
     "Connection: keep-alive\r\n\r\n", true},
    {200, "", head11,
     "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\n\r\n", true},
    {426, longBody, head11,
     "HTTP/1.1 426 Upgrade Required\r\nX-A: 1\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n",
     true},
    // Keeping or closing the connection against the version's default.
    {200, "", get10,
     "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
     true},
    {200, "x", {false, 10, false},
     "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nContent-Length: 1\r\n\r\nx", false},
    {303, "", {false, 11, false},
     "HTTP/1.1 303 See Other\r\nX-A: 1\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
     false},
    // Statuses without a body.
    {204, "x", get11, "HTTP/1.1 204 No Content\r\nX-A: 1\r\nDate: D\r\n\r\n", true},
    {304, "", get11, "HTTP/1.1 304 Not Modified\r\nX-A: 1\r\nDate: D\r\n\r\n", true},
    {101, "", get11, "HTTP/1.1 101 Switching Protocols\r\nX-A: 1\r\nDate: D\r\n\r\n", true},
    // Statuses without a standard reason phrase, within and beyond three digits.
    {299, "", get11,
     "HTTP/1.1 299 Unknown Status\r\nX-A: 1\r\nDate: D\r\nContent-Length: 0\r\n\r\n", true},
    {1000, "", get11,
     "HTTP/1.1 1000 Unknown Status\r\nX-A: 1\r\nDate: D\r\nContent-Length: 0\r\n\r\n", true},
};
// clang-format on

TEST(SerializeReply, Framing) {
  const HeaderList headers{{"X-A", "1"}};
  for (const Case& c : framingCases) {
    // The cut keeps bodies of over 2000 bytes from filling the trace.
    SCOPED_TRACE(c.expected.substr(0, 120));
    // Starting with text in the string shows that the reply is appended and does not replace what
    // is there.
    std::string out = "before";
    // Reading the clock before and after the call bounds the Date value, so a second that turns
    // over in between causes no failure.
    const std::time_t before = std::time(nullptr);
    const bool keepAlive = serializeReply(out, c.status, headers, c.body, c.framing);
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(withoutDate(out, before, after), "before" + c.expected);
    EXPECT_EQ(keepAlive, c.keepAliveAfter);
  }
}

// A refused upgrade asks for "Connection: Upgrade"; a reply after which the connection
// closes says "close" alone.
TEST(SerializeReply, ClosingReplacesTheHandlersConnectionHeader) {
  const HeaderList headers{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  for (bool keepAlive : {true, false}) {
    std::string out;
    serializeReply(out, 426, headers, "", ReplyFraming{false, 11, keepAlive});
    const std::time_t now = std::time(nullptr);
    // The clock is read only after the call, so Date may already be a second old; the window
    // allows for that.
    EXPECT_EQ(withoutDate(out, now - 1, now + 1),
              std::string("HTTP/1.1 426 Upgrade Required\r\n") +
                  (keepAlive ? "Connection: Upgrade\r\n" : "") +
                  "Upgrade: websocket\r\nDate: D\r\nContent-Length: 0\r\n" +
                  (keepAlive ? "" : "Connection: close\r\n") + "\r\n");
  }
}

// The given headers keep their order and Date follows them. Unlike a full reply, the head gets no
// Content-Length.
TEST(SerializeHead, StatusHeadersAndDate) {
  std::string out;
  const std::time_t before = std::time(nullptr);
  serializeHead(out, 101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}});
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(withoutDate(out, before, after),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Date: D\r\n\r\n");
}

// The last entry, 299, has no standard phrase and must get the fallback text.
TEST(ReasonPhrase, Standard) {
  const std::pair<unsigned, std::string_view> cases[] = {
      {101, "Switching Protocols"},
      {200, "OK"},
      {303, "See Other"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {426, "Upgrade Required"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {505, "HTTP Version Not Supported"},
      {299, "Unknown Status"},
  };
  for (auto [status, reason] : cases) {
    EXPECT_EQ(reasonPhrase(status), reason) << status;
  }
}

// A letter is raised at the start and after each "-", and lowered elsewhere, so "WebSocket" loses
// its inner capital. "_" and "." are token characters but start no new word. A name holding a byte
// outside the token set, such as a blank or a colon, comes back unchanged: "a b" does not become
// "A b".
TEST(CanonicalHeaderName, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"content-type", "Content-Type"},
      {"sec-websocket-accept", "Sec-Websocket-Accept"},
      {"Sec-WebSocket-Version", "Sec-Websocket-Version"},
      {"X-CONTENT-type-OPTIONS", "X-Content-Type-Options"},
      {"date", "Date"},
      {"x--y", "X--Y"},
      {"-x", "-X"},
      {"1a-b2-c", "1a-B2-C"},
      {"a_b.c", "A_b.c"},
      {"", ""},
      {"a b", "a b"},
      {"x-\xc3\xa9", "x-\xc3\xa9"},
      {"a:b", "a:b"},
  };
  for (auto [name, canonical] : cases) {
    EXPECT_EQ(canonicalHeaderName(name), canonical) << name;
  }
}

}  // namespace
}  // namespace fenwarp::http
