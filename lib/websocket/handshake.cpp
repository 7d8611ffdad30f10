#include "websocket/handshake.hpp"

#include <algorithm>

#include <openssl/evp.h>

#include "log/quote.hpp"
#include "websocket/origin.hpp"

namespace fenwarp::websocket {
namespace {

using http::HeaderList;

constexpr std::string_view violationPrefix = "WebSocket protocol violation: ";
constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The UTF-8 forms of the characters with Unicode's White_Space property. Matching them as
// byte strings at either end trims exactly what decoding would: each starts with a lead byte,
// so no other sequence can end in one of them.
constexpr std::string_view whiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t leadingSpace(std::string_view s) {
  for (std::string_view ws : whiteSpace) {
    if (s.starts_with(ws)) {
      return ws.size();
    }
  }
  return 0;
}

std::size_t trailingSpace(std::string_view s) {
  for (std::string_view ws : whiteSpace) {
    if (s.ends_with(ws)) {
      return ws.size();
    }
  }
  return 0;
}

// `s` without the Unicode white space at both ends.
std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) {
    s.remove_prefix(n);
  }
  while (std::size_t n = trailingSpace(s)) {
    s.remove_suffix(n);
  }
  return s;
}

// Whether `token` equals the lower-case ASCII `word` ignoring case as Unicode folds it: beyond
// the ASCII letters only U+017F (long s) folds to "s" and U+212A (Kelvin sign) to "k".
bool equalFoldWord(std::string_view token, std::string_view word) {
  for (char w : word) {
    if (w == 's' && token.starts_with("\xC5\xBF")) {
      token.remove_prefix(2);
      continue;
    }
    if (w == 'k' && token.starts_with("\xE2\x84\xAA")) {
      token.remove_prefix(3);
      continue;
    }
    if (token.empty() || !http::equalFold(token.substr(0, 1), std::string_view(&w, 1))) {
      return false;
    }
    token.remove_prefix(1);
  }
  return token.empty();
}

// Whether any line of header `name` holds `word` in its comma-separated list.
bool hasToken(const http::Request& req, std::string_view name, std::string_view word) {
  bool found = false;
  req.forEachValue(name, [&](std::string_view value) {
    while (!found) {
      const std::size_t comma = value.find(',');
      found = equalFoldWord(trimSpace(value.substr(0, comma)), word);
      if (comma == std::string_view::npos) {
        break;
      }
      value.remove_prefix(comma + 1);
    }
  });
  return found;
}

std::string_view firstValue(const http::Request& req, std::string_view name) {
  return req.header(name).value_or(std::string_view());
}

bool isBase64Char(char c) {
  return http::isAlpha(c) || http::isDigit(c) || c == '+' || c == '/';
}

// Whether `key` is standard padded base64 of exactly 16 bytes: 22 digits and "==". The four
// unused bits of the last digit may be set.
bool isKey16(std::string_view key) {
  constexpr std::size_t keyDigits = 22;
  return key.size() == keyDigits + 2 && key.ends_with("==") &&
         std::all_of(key.begin(), key.begin() + keyDigits, isBase64Char);
}

Refusal refuse(unsigned status, std::string message, HeaderList headers = {}) {
  return Refusal{status, std::move(message), std::move(headers)};
}

Refusal violation(unsigned status, std::string_view what, HeaderList headers = {}) {
  return refuse(status, std::string(violationPrefix).append(what), std::move(headers));
}

HeaderList upgradeHeaders() {
  return {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
}

// An Origin from elsewhere than the request's own host is refused; a missing or empty one is
// a client that is not a browser page, and passes.
std::optional<Refusal> checkOrigin(const http::Request& req) {
  const std::string_view origin = firstValue(req, "Origin");
  if (origin.empty()) {
    return std::nullopt;
  }
  const UrlResult parsed = parseUrl(origin);
  if (!parsed.error.empty()) {
    return refuse(403, "failed to parse Origin header " + log::quote(origin) + ": " + parsed.error);
  }
  const std::string_view host = parsed.url.host;
  if (host.empty()) {
    return refuse(403, "request Origin " + log::quote(origin) + " is not a valid URL with a host");
  }
  if (!http::equalFold(host, req.host)) {
    return refuse(403, "request Origin " + log::quote(host) + " is not authorized for Host " +
                           log::quote(req.host));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> checkHandshake(const http::Request& req) {
  if (req.version < 11) {
    return violation(426, "handshake request must be at least HTTP/1.1: " + log::quote(req.proto));
  }
  if (!hasToken(req, "Connection", "upgrade")) {
    return violation(426,
                     "Connection header " + log::quote(firstValue(req, "Connection")) +
                         " does not contain Upgrade",
                     upgradeHeaders());
  }
  if (!hasToken(req, "Upgrade", "websocket")) {
    return violation(
        426,
        "Upgrade header " + log::quote(firstValue(req, "Upgrade")) + " does not contain websocket",
        upgradeHeaders());
  }
  if (req.method != "GET") {
    return violation(405, "handshake request method is not GET but " + log::quote(req.method));
  }
  if (const std::string_view version = firstValue(req, "Sec-WebSocket-Version"); version != "13") {
    return refuse(
        400,
        "unsupported WebSocket protocol version (only 13 is supported): " + log::quote(version),
        {{"Sec-WebSocket-Version", "13"}});
  }
  switch (req.headerCount("Sec-WebSocket-Key")) {
    case 0:
      return violation(400, "missing Sec-WebSocket-Key");
    case 1:
      break;
    default:
      return violation(400, "multiple Sec-WebSocket-Key headers");
  }
  if (const std::string_view key = trimSpace(firstValue(req, "Sec-WebSocket-Key")); !isKey16(key)) {
    return violation(400, "invalid Sec-WebSocket-Key " + log::quote(key) +
                              ", must be a 16 byte base64 encoded string");
  }
  return checkOrigin(req);
}

std::string acceptKey(std::string_view key) {
  std::string input;
  input.reserve(key.size() + acceptGuid.size());
  input.append(key).append(acceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // SHA-1 over a buffer in memory cannot fail short of the library being unusable.
  EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr);
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int encodedLength = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
  return std::string(reinterpret_cast<const char*>(encoded), encodedLength);
}

}  // namespace fenwarp::websocket
