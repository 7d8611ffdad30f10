/*
 * Splits a request target into host and path, telling its form by the first character or the
 * method before trying it as a full URL. The results are views into the target, except that a path
 * with escapes is decoded into the caller's storage and viewed there.
 */
#include "http/target.hpp"

#include "http/chars.hpp"

namespace fenwarp::http {
namespace {

// Decodes `raw` into out.path, using `storage` only when there is something to decode.
bool decodePath(std::string_view raw, std::string& storage, Target& out) {
  if (raw.find('%') == std::string_view::npos) {
    out.path = raw;
    return true;
  }
  if (!percentDecode(raw, storage)) {
    return false;
  }
  out.path = storage;
  return true;
}

}  // namespace

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (!isEscapeAt(in, i)) {
      return false;
    }
    // For "%2F" this is 2 * 16 + 15 = 47, the slash; the loop's own step then passes the last
    // digit.
    out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
    i += 2;
  }
  return true;
}

bool parseTarget(std::string_view method, std::string_view target, std::string& storage,
                 Target& out) {
  out = {};
  if (target.empty()) {
    return false;
  }
  if (target == "*") {
    out.path = target;
    return true;
  }
  if (target[0] == '/') {
    return decodePath(target.substr(0, target.find('?')), storage, out);
  }
  if (method == "CONNECT") {
    out.host = target;
    return true;
  }
  // Absolute form: scheme "://" authority, then an absolute path or nothing.
  std::size_t scheme = target.find(':');
  if (scheme == std::string_view::npos || !isScheme(target.substr(0, scheme)) ||
      target.substr(scheme + 1, 2) != "//") {
    return false;
  }
  std::string_view rest = target.substr(scheme + 3);
  rest = rest.substr(0, rest.find('?'));
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // Decoded only to check the escapes; the host keeps them as sent.
  if (std::string decoded; !percentDecode(authority, decoded)) {
    return false;
  }
  out.host = authority;
  if (slash == std::string_view::npos) {
    return true;
  }
  // A bad escape here gives false with the host already set, so `out` counts only when the result
  // is true.
  return decodePath(rest.substr(slash), storage, out);
}

}  // namespace fenwarp::http
