#include "http/cookie.hpp"

namespace fenwarp::http {
namespace {

constexpr std::string_view blanks = " \t\r\n";

std::string_view trim(std::string_view s) {
  std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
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

}  // namespace

std::vector<std::string_view> cookies(const Request& r, std::string_view name) {
  std::vector<std::string_view> found;
  r.forEachValue("cookie", [&](std::string_view line) {
    line = trim(line);
    while (!line.empty()) {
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
        found.push_back(*value);
      }
    }
  });
  return found;
}

}  // namespace fenwarp::http
