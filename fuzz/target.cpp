// Request targets and percent-decoding. The first byte picks the method; the rest is the
// target as it stands in the request line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/target.hpp"

namespace {

using fenwarp::fuzz::check;
using fenwarp::fuzz::within;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether every '%' of `s` starts an escape of two hexadecimal digits; counts the escapes.
bool validEscapes(std::string_view s, std::size_t& escapes) {
  // The count is complete only when the function returns true; on false it covers just the escapes
  // before the bad one.
  escapes = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      continue;
    }
    // Both digits must exist: "%4" fails here with i = 0 and size 2, while "%41" passes.
    if (i + 2 >= s.size()) {
      return false;
    }
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return false;
    }
    ++escapes;
    // Jumps over the two digits so they are not read again: "%2541" is one escape followed by
    // plain "41".
    i += 2;
  }
  return true;
}

// `s` with every byte but the unreserved ones and '/' percent-encoded.
std::string encode(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned, or the shift below could give a negative index for bytes from 0x80
  // up. 0xE9 becomes "%E9", and '%' itself becomes "%25".
  for (unsigned char c : s) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Compares the decoder with validEscapes, a separate reading of the same rule, then checks the
// length and a round trip through encode.
void checkDecoding(std::string_view raw) {
  std::string decoded;
  std::size_t escapes = 0;
  const bool valid = validEscapes(raw, escapes);
  check(fenwarp::http::percentDecode(raw, decoded) == valid,
        "the decoder rejects exactly the invalid escapes");
  if (!valid) {
    return;
  }
  // An escape shrinks three bytes to one: "%41b" has 4 bytes and one escape, so 2 remain.
  check(decoded.size() == raw.size() - 2 * escapes, "each escape decodes to one byte");
  std::string again;
  check(fenwarp::http::percentDecode(encode(decoded), again) && again == decoded,
        "a decoded path, encoded again, decodes to the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  static constexpr std::string_view methods[] = {"GET", "CONNECT", "OPTIONS", "PUT"};
  // The byte is reduced modulo the four methods, so 5 picks CONNECT.
  const std::string_view method = methods[data[0] % 4];
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  checkDecoding(target);

  // Declared to outlive the uses of `out`, whose path may point into this string.
  std::string storage;
  fenwarp::http::Target out;
  const bool ok = fenwarp::http::parseTarget(method, target, storage, out);
  // Holds for whichever method was picked, CONNECT included.
  if (!target.empty() && target[0] == '/') {
    // Origin form: the path is the decoded part before the query.
    const std::string_view raw = target.substr(0, target.find('?'));
    std::string decoded;
    // Only the part before '?' is decoded, so a broken escape in the query must not make the
    // target invalid.
    const bool decodes = fenwarp::http::percentDecode(raw, decoded);
    check(ok == decodes, "an origin-form target is valid when its path decodes");
    if (ok) {
      check(out.path == decoded, "an origin-form target's path is its decoded path");
      check(out.host.empty(), "an origin-form target names no host");
    }
  }
  if (!ok) {
    return 0;
  }
  check(within(out.path, target) || within(out.path, storage),
        "the path points into the target or the storage");
  check(within(out.host, target), "the host points into the target");
  // A CONNECT target and "*" are exempt from the leading slash; for other targets an empty path is
  // also accepted.
  if (method != "CONNECT" && target != "*") {
    check(out.path.empty() || out.path[0] == '/', "a path begins with '/'");
  }
  return 0;
}
