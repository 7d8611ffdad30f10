/*
 * Runs one table of upgrade requests through checkHandshake and compares each answer with the
 * refusal its row expects, or with none; a second test checks acceptKey against known pairs. Small
 * helpers build the expected refusals, so that a row holds only the part of the text that is its
 * own. Many rows break several rules at once, which pins the order of the checks: protocol
 * version, the Connection and Upgrade tokens, method, Sec-WebSocket-Version, key, and Origin last.
 * A change in that order shows up as a different status or message, even if each rule still works
 * alone.
 */
#include "websocket/handshake.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace fenwarp::websocket {
namespace {

using http::HeaderList;

// This field and the three below form a request that passes. A row leaves one out or replaces it
// to break a single rule, so their values must stay acceptable or nearly every row changes its
// meaning.
const http::Field connectionField{"Connection", "Upgrade"};
const http::Field upgradeField{"Upgrade", "websocket"};
const http::Field versionField{"Sec-WebSocket-Version", "13"};
// 24 base64 characters stand for 18 bytes, less one for each "=", which gives the 16 bytes the
// check wants. The same text without its padding is refused.
const http::Field keyField{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="};

// Expected with a 426 for a missing Connection or Upgrade token, telling the client what to send.
// The 426 for HTTP/1.0 carries no headers, so this is not tied to the status.
const HeaderList upgradeHeaders{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};

// A row names only what differs from a GET over HTTP/1.1 to example.com without headers. The
// designated initializers in the table must follow the order of these members, so moving one
// breaks the build.
struct Case {
  std::string_view name;
  std::string_view method = "GET";
  // Major and minor version as one number: 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version = 11;
  // Compared with the host of the Origin, port included and as written: "example.com:80" and
  // "example.com" do not match, though ":80" is the default port for http.
  std::string_view host = "example.com";
  std::vector<http::Field> headers = {};
  std::optional<Refusal> refusal = std::nullopt;  // nothing: the upgrade may go ahead
};

// For the refusals that share the protocol violation prefix. Those for a bad version and for a
// foreign Origin have other texts and are built without it.
Refusal violation(unsigned status, std::string what, HeaderList headers = {}) {
  return {status, "WebSocket protocol violation: " + what, std::move(headers)};
}

// The argument brings its own quotation marks, so a missing header is passed as two quotes with
// nothing between them. The refusal also names the supported version in a header, which the other
// 400s do not have.
Refusal badVersion(std::string quoted) {
  return {400,
          "unsupported WebSocket protocol version (only 13 is supported): " + quoted,
          {{"Sec-WebSocket-Version", "13"}}};
}

// The quoted value is the key after trimming, with control bytes escaped: the byte 0x1C shows up
// as the four characters \x1c. Outer white space is gone from the message, but an inner blank
// stays.
Refusal badKey(std::string quoted) {
  return violation(
      400, "invalid Sec-WebSocket-Key " + quoted + ", must be a 16 byte base64 encoded string");
}

// Takes the whole message, as the Origin refusals have no common start. When the Origin does not
// parse, the parser's own error text comes at the end, such as: missing "]" in host.
Refusal forbidden(std::string message) {
  return {403, std::move(message), {}};
}

// A literal passed here is measured up to its first zero byte, so a key with a zero byte inside
// would be cut short.
http::Field key(std::string_view value) {
  return {"Sec-WebSocket-Key", value};
}
http::Field origin(std::string_view value) {
  return {"Origin", value};
}

// Some literals are split after a hex escape because the next letter, "d" or "e", is a hex digit
// and would be read as part of the escape. Tokens are searched for on all lines, yet the message
// quotes only the first. In the key with spare bits, 20 characters give 15 bytes and "+/==" gives
// one more; the low four bits of "/" belong to no byte, are all set, and are accepted.
const std::vector<Case> cases = {
    {.name = "complete", .headers = {connectionField, upgradeField, versionField, keyField}},

    // Protocol version: checked first, before everything else that is wrong here.
    {.name = "HTTP/1.0",
     .method = "POST",
     .version = 10,
     .refusal = violation(426, R"(handshake request must be at least HTTP/1.1: "HTTP/1.0")")},

    // The Connection and Upgrade tokens: in comma lists, on any line, trimmed, in any case.
    {.name = "no Connection",
     .method = "POST",
     .headers = {upgradeField, versionField, keyField},
     .refusal = violation(426, R"(Connection header "" does not contain Upgrade)", upgradeHeaders)},
    {.name = "Connection without the token",
     .headers = {{"Connection", "keep-alive"},
                 {"Connection", "close, Upgrade2"},
                 upgradeField,
                 versionField,
                 keyField},
     .refusal = violation(426, R"(Connection header "keep-alive" does not contain Upgrade)",
                          upgradeHeaders)},
    {.name = "Connection token glued",
     .headers = {{"Connection", "keep-alive;Upgrade"}, upgradeField, versionField, keyField},
     .refusal = violation(426, R"(Connection header "keep-alive;Upgrade" does not contain Upgrade)",
                          upgradeHeaders)},
    {.name = "Connection list",
     .headers = {{"Connection", "keep-alive, Upgrade"}, upgradeField, versionField, keyField}},
    {.name = "Connection on a later line",
     .headers = {{"Connection", "keep-alive"},
                 {"Connection", "x,\tuPGRADE ,y"},
                 upgradeField,
                 versionField,
                 keyField}},
    {.name = "Connection token in white space",
     .headers =
         {{"Connection", ",\xC2\xA0upgrade\xE3\x80\x80,"}, upgradeField, versionField, keyField}},
    {.name = "no Upgrade",
     .method = "PUT",
     .headers = {connectionField, versionField, keyField},
     .refusal = violation(426, R"(Upgrade header "" does not contain websocket)", upgradeHeaders)},
    {.name = "Upgrade without the token",
     .headers = {connectionField,
                 {"Upgrade", "h2c, websocket/13"},
                 {"Upgrade", "web socket"},
                 versionField,
                 keyField},
     .refusal = violation(426, R"(Upgrade header "h2c, websocket/13" does not contain websocket)",
                          upgradeHeaders)},
    {.name = "Upgrade list",
     .headers = {connectionField, {"Upgrade", "h2c, WebSocket"}, versionField, keyField}},
    {.name = "Upgrade on a later line",
     .headers =
         {connectionField, {"Upgrade", "h2c"}, {"Upgrade", "WEBSOCKET"}, versionField, keyField}},
    // U+017F and U+212A fold to "s" and "k".
    {.name = "Upgrade folded beyond ASCII",
     .headers = {connectionField,
                 {"Upgrade",
                  "web\xC5\xBFoc\xE2\x84\xAA"
                  "et"},
                 versionField,
                 keyField}},

    // Method: exactly GET.
    {.name = "method in lower case",
     .method = "get",
     .headers = {connectionField, upgradeField},
     .refusal = violation(405, R"(handshake request method is not GET but "get")")},
    {.name = "POST",
     .method = "POST",
     .headers = {connectionField, upgradeField, versionField, keyField},
     .refusal = violation(405, R"(handshake request method is not GET but "POST")")},

    // Sec-WebSocket-Version: only the first line counts, and it must be exactly 13.
    {.name = "no version",
     .headers = {connectionField, upgradeField},
     .refusal = badVersion(R"("")")},
    {.name = "version 8",
     .headers =
         {connectionField, upgradeField, {"Sec-WebSocket-Version", "8"}, versionField, keyField},
     .refusal = badVersion(R"("8")")},
    {.name = "version list",
     .headers = {connectionField, upgradeField, {"Sec-WebSocket-Version", "13, 8"}, keyField},
     .refusal = badVersion(R"("13, 8")")},
    {.name = "version 13 then 8",
     .headers =
         {connectionField, upgradeField, versionField, {"Sec-WebSocket-Version", "8"}, keyField}},

    // Sec-WebSocket-Key: exactly one line.
    {.name = "no key",
     .headers = {connectionField, upgradeField, versionField, origin(":bad")},
     .refusal = violation(400, "missing Sec-WebSocket-Key")},
    {.name = "two keys",
     .headers = {connectionField, upgradeField, versionField, keyField, keyField},
     .refusal = violation(400, "multiple Sec-WebSocket-Key headers")},

    // Sec-WebSocket-Key: trimmed of Unicode white space, then padded base64 of 16 bytes.
    {.name = "key in white space",
     .headers = {connectionField, upgradeField, versionField,
                 key("\xC2\xA0\v\xE2\x80\xA8"
                     "dGhlIHNhbXBsZSBub25jZQ==\f\xE3\x80\x80\xC2\x85")}},
    {.name = "key with spare bits set",
     .headers = {connectionField, upgradeField, versionField, key("AAAAAAAAAAAAAAAAAAAA+/==")}},
    {.name = "key of 15 bytes",
     .headers = {connectionField, upgradeField, versionField, key("AAAAAAAAAAAAAAAAAAAA")},
     .refusal = badKey(R"("AAAAAAAAAAAAAAAAAAAA")")},
    {.name = "key of 17 bytes",
     .headers = {connectionField, upgradeField, versionField, key("AAAAAAAAAAAAAAAAAAAAAAA=")},
     .refusal = badKey(R"("AAAAAAAAAAAAAAAAAAAAAAA=")")},
    {.name = "key unpadded",
     .headers = {connectionField, upgradeField, versionField, key("dGhlIHNhbXBsZSBub25jZQ")},
     .refusal = badKey(R"("dGhlIHNhbXBsZSBub25jZQ")")},
    {.name = "key in the URL alphabet",
     .headers = {connectionField, upgradeField, versionField, key("dGhlIHNhbXBsZSBub25jZ-==")},
     .refusal = badKey(R"("dGhlIHNhbXBsZSBub25jZ-==")")},
    {.name = "key with inner blank, trimmed in the message",
     .headers = {connectionField, upgradeField, versionField,
                 key("\xC2\xA0"
                     "dGhlIHNhbXB sZSBub25jZQ==\t")},
     .refusal = badKey(R"("dGhlIHNhbXB sZSBub25jZQ==")")},
    {.name = "key after a control byte that is not white space",
     .headers = {connectionField, upgradeField, versionField,
                 key("\x1C"
                     "dGhlIHNhbXBsZSBub25jZQ=="),
                 origin("null")},
     .refusal = badKey(R"("\x1cdGhlIHNhbXBsZSBub25jZQ==")")},

    // Origin, checked last: when there is one, it must parse, have a host and name the
    // request's host.
    {.name = "empty Origin",
     .headers = {connectionField, upgradeField, versionField, keyField, origin("")}},
    {.name = "same host",
     .headers = {connectionField, upgradeField, versionField, keyField,
                 origin("https://user@example.com/x?y#z")}},
    {.name = "same host in other case",
     .headers = {connectionField, upgradeField, versionField, keyField,
                 origin("http://EXAMPLE.Com")}},
    {.name = "same host and port",
     .host = "example.com:8080",
     .headers = {connectionField, upgradeField, versionField, keyField,
                 origin("http://example.com:8080")}},
    {.name = "unparsable Origin",
     .headers = {connectionField, upgradeField, versionField, keyField, origin("http://[::1")},
     .refusal = forbidden(R"(failed to parse Origin header "http://[::1": missing "]" in host)")},
    {.name = "Origin without scheme",
     .headers = {connectionField, upgradeField, versionField, keyField, origin(":example.com")},
     .refusal =
         forbidden(R"(failed to parse Origin header ":example.com": missing scheme before ":")")},
    {.name = "other host",
     .headers = {connectionField, upgradeField, versionField, keyField,
                 origin("http://other.example.com/")},
     .refusal = forbidden(
         R"(request Origin "other.example.com" is not authorized for Host "example.com")")},
    {.name = "default port not filled in",
     .headers = {connectionField, upgradeField, versionField, keyField,
                 origin("http://example.com:80")},
     .refusal =
         forbidden(R"(request Origin "example.com:80" is not authorized for Host "example.com")")},
    {.name = "request port not dropped",
     .host = "example.com:80",
     .headers = {connectionField, upgradeField, versionField, keyField,
                 origin("http://example.com")},
     .refusal =
         forbidden(R"(request Origin "example.com" is not authorized for Host "example.com:80")")},
    {.name = "only the first Origin",
     .headers = {connectionField, upgradeField, versionField, keyField, origin("null"),
                 origin("http://example.com")},
     .refusal = forbidden(R"(request Origin "null" is not a valid URL with a host)")},
    {.name = "Origin without host",
     .headers = {connectionField, upgradeField, versionField, keyField,
                 origin("file:///index.html")},
     .refusal = forbidden(R"(request Origin "file:///index.html" is not a valid URL with a host)")},
};

// Expectations that do not stop the test let the remaining rows run after a failure, and the row's
// name tells which one failed.
TEST(CheckHandshake, FirstFailureInOrder) {
  for (const Case& c : cases) {
    // A fresh request for each row, so that no header is carried over from the one before.
    http::Request req;
    req.method = c.method;
    req.version = c.version;
    // The text form is what the refusal quotes, and it has to agree with the number. Any version
    // but 10 becomes HTTP/1.1 here, so a row with another version needs this line extended.
    req.proto = c.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.host = c.host;
    // The order of the lines matters: version 13 followed by 8 passes, while 8 followed by 13 is
    // refused with "8".
    req.headers = c.headers;
    // Both sides are optional, so a refusal where none is expected fails just as a missing one
    // does.
    EXPECT_EQ(checkHandshake(req), c.refusal) << c.name;
  }
}

// The key's text is hashed as it stands, without decoding it first. The SHA-1 digest has 20 bytes,
// which base64 turns into 28 characters ending in one "=".
TEST(AcceptKey, DigestOfKeyAndGuid) {
  // The first pair is the example of the protocol's definition.
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A second key shows that the result follows the input.
  EXPECT_EQ(acceptKey("x3JJHMbDL1EzLkh9GBhXDw=="), "HSmrc0sMlYUkAGmm5OPpG2HaGWk=");
}

}  // namespace
}  // namespace fenwarp::websocket
