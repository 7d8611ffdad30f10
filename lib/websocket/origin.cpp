#include "websocket/origin.hpp"

#include <algorithm>

#include "http/chars.hpp"
#include "log/quote.hpp"

namespace fenwarp::websocket {
namespace {

using http::isAlpha;
using http::isDigit;

bool isNonAscii(char c) {
  return static_cast<unsigned char>(c) >= 0x80;
}

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::string invalidCharacter(char c, std::string_view where) {
  return "invalid character " + log::quote(std::string_view(&c, 1)) + " in " + std::string(where);
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), isDigit);
}

// Rejects bytes that no URL holds anywhere.
std::string checkBytes(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) {
      return invalidCharacter(c, "URL");
    }
  }
  return {};
}

std::string checkEscapes(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (!http::isEscapeAt(text, i)) {
      return "malformed percent escape " + log::quote(text.substr(i, 3));
    }
  }
  return {};
}

std::string checkScheme(std::string_view scheme) {
  if (scheme.empty()) {
    return "missing scheme before \":\"";
  }
  if (!isAlpha(scheme[0])) {
    return "scheme " + log::quote(scheme) + " does not start with a letter";
  }
  for (char c : scheme) {
    if (!http::isSchemeChar(c)) {
      return invalidCharacter(c, "scheme");
    }
  }
  return {};
}

// Checks the characters of user info or a host name (escapes were checked before); `extra`
// lists the characters allowed beyond the common ones.
std::string checkPart(std::string_view part, std::string_view extra, std::string_view where) {
  for (char c : part) {
    if (!isUnreserved(c) && !isSubDelim(c) && !isNonAscii(c) && c != '%' &&
        extra.find(c) == std::string_view::npos) {
      return invalidCharacter(c, where);
    }
  }
  return {};
}

std::string checkPort(std::string_view port) {
  if (!allDigits(port)) {
    return "port " + log::quote(port) + " is not a number";
  }
  return {};
}

// Checks host [":" port], where the host is a name or an IP literal in brackets.
std::string checkHostPort(std::string_view hostPort) {
  if (hostPort.starts_with('[')) {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) {
      return "missing \"]\" in host";
    }
    // IPv6 and future IP literals, with a zone escaped as "%25".
    if (std::string err = checkPart(hostPort.substr(1, close - 1), ":", "host"); !err.empty()) {
      return err;
    }
    std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') {
      return "unexpected " + log::quote(rest) + " after \"]\" in host";
    }
    return checkPort(rest.substr(std::min<std::size_t>(1, rest.size())));
  }
  const std::size_t colon = hostPort.find(':');
  if (std::string err = checkPart(hostPort.substr(0, colon), "", "host"); !err.empty()) {
    return err;
  }
  if (colon == std::string_view::npos) {
    return {};
  }
  return checkPort(hostPort.substr(colon + 1));
}

// Splits off and checks the authority of `rest` (which starts after "//"), leaving the path.
std::string parseAuthority(std::string_view& rest, Url& url) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  rest.remove_prefix(authority.size());
  // The last "@" ends the user info; earlier ones are taken as part of it, as browsers do.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (std::string err = checkPart(authority.substr(0, at), ":@", "user info"); !err.empty()) {
      return err;
    }
    authority.remove_prefix(at + 1);
  }
  if (std::string err = checkHostPort(authority); !err.empty()) {
    return err;
  }
  url.host = authority;
  return {};
}

}  // namespace

UrlResult parseUrl(std::string_view text) {
  UrlResult result;
  if (result.error = checkBytes(text); !result.error.empty()) {
    return result;
  }
  if (result.error = checkEscapes(text); !result.error.empty()) {
    return result;
  }
  std::string_view rest = text;
  // A colon ends a scheme only before the first "/", "?" or "#": later ones belong to the
  // path, query or fragment.
  if (const std::size_t colon = rest.find(':'); colon < rest.find_first_of("/?#")) {
    if (result.error = checkScheme(rest.substr(0, colon)); !result.error.empty()) {
      return result;
    }
    result.url.scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    result.error = parseAuthority(rest, result.url);
  }
  return result;
}

}  // namespace fenwarp::websocket
