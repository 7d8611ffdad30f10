#include "http/cookie.hpp"

#include "http/chars.hpp"

namespace fenwarp::http {
namespace {

constexpr CharSet blanks(" \t\r\n");

std::string_view trim(std::string_view s) {
  return blanks.trim(s);
}

// A byte a cookie value may hold: printable ASCII but '"', ';' and '\'.
bool validValueByte(unsigned char c) {
  return c >= 0x20 && c <= 0x7e && c != '"' && c != ';' && c != '\\';
}

// The value of a pair without its one pair of double quotes, or nothing when it is invalid.
std::optional<std::string_view> cookieValue(std::string_view raw) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (unsigned char c : raw) {
    if (!validValueByte(c)) {
      return std::nullopt;
    }
  }
  return raw;
}

// Calls `visit(value)` for each cookie named `name`, in order, until it returns false.
template <typename Visit>
void visitCookies(const Request& r, std::string_view name, Visit&& visit) {
  bool more = true;
  r.forEachValue("cookie", [&](std::string_view line) {
    line = trim(line);
    while (more && !line.empty()) {
      std::size_t semicolon = line.find(';');
      std::string_view part = trim(line.substr(0, semicolon));
      line = semicolon == std::string_view::npos ? std::string_view{} : line.substr(semicolon + 1);
      if (part.empty()) {
        continue;
      }
      std::size_t equals = part.find('=');
      std::string_view key = trim(part.substr(0, equals));
      std::string_view raw =
          equals == std::string_view::npos ? std::string_view{} : part.substr(equals + 1);
      if (!isToken(key) || key != name) {
        continue;
      }
      if (auto value = cookieValue(raw)) {
        more = visit(*value);
      }
    }
  });
}

}  // namespace

std::vector<std::string_view> cookies(const Request& r, std::string_view name) {
  std::vector<std::string_view> found;
  visitCookies(r, name, [&](std::string_view value) {
    found.push_back(value);
    return true;
  });
  return found;
}

std::optional<std::string_view> firstCookie(const Request& r, std::string_view name) {
  std::optional<std::string_view> first;
  visitCookies(r, name, [&](std::string_view value) {
    first = value;
    return false;
  });
  return first;
}

}  // namespace fenwarp::http
