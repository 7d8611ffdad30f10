#pragma once

#include <string>
#include <string_view>

namespace fenwarp::websocket {

// The parts of a URL reference that the origin check needs, as views into the parsed text.
struct Url {
  std::string_view scheme;  // empty when the reference has none
  std::string_view host;    // host and ":port" as written, without user info; empty if none
};

// What parseUrl() makes of a text: the URL, or why the text is not one.
struct UrlResult {
  Url url;
  std::string error;  // empty on success, else a short lower-case reason
};

// Parses `text` as a URL reference of the shape
//   [scheme ":"] ["//" [userinfo "@"] host [":" port]] path ["?" query] ["#" fragment]
// and keeps the scheme and host. A text without scheme and authority, such as "null", is a
// valid reference with an empty host. It fails for
//   - a control byte, a blank or DEL anywhere (an origin is one serialized URL, not a list),
//   - a "%" not followed by two hexadecimal digits,
//   - a ":" before the first "/", "?" or "#" whose prefix is not a scheme: empty (":x"), not
//     starting with a letter ("1a:x", "127.0.0.1:80"), or holding a character other than
//     letters, digits, "+", "-" and "."; a relative reference cannot hold such a colon,
//   - user info or a host name with a character other than the unreserved ones, the
//     sub-delimiters, escapes and non-ASCII bytes (user info may also hold ":" and "@"),
//   - an IP literal "[" without its "]", or followed by anything but a port,
//   - a port that is not all digits (an empty port after ":" is allowed).
// The path, query and fragment are checked for escapes only. Nothing is decoded.
UrlResult parseUrl(std::string_view text);

}  // namespace fenwarp::websocket
