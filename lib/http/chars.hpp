#pragma once

// The character classes of HTTP and URLs, for bytes of outside input. All are ASCII only: a
// byte of 0x80 or above belongs to none of them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace fenwarp::http {

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

inline bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of the hexadecimal digit `c` (either case), or -1 when it is none.
inline int hexValue(char c) {
  if (isDigit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

inline bool isHexDigit(char c) {
  return hexValue(c) >= 0;
}

// Whether `c` may follow the first letter of a URL scheme: a letter, a digit, "+", "-" or ".".
inline bool isSchemeChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
}

// Whether `s` is a URL scheme: a letter, then letters, digits, "+", "-" and ".".
inline bool isScheme(std::string_view s) {
  return !s.empty() && isAlpha(s[0]) && std::all_of(s.begin(), s.end(), isSchemeChar);
}

// Whether the "%" at `s[i]` starts a whole percent escape: two hexadecimal digits follow.
inline bool isEscapeAt(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2]);
}

// True when `a` and `b` are equal ignoring the case of ASCII letters.
inline bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](unsigned char x, unsigned char y) { return lower(x) == lower(y); });
}

// A set of bytes, each tested by one lookup.
class CharSet {
 public:
  constexpr explicit CharSet(std::string_view members) {
    for (char c : members) {
      in_[static_cast<unsigned char>(c)] = true;
    }
  }
  constexpr bool contains(char c) const { return in_[static_cast<unsigned char>(c)]; }
  // Whether every byte of `s` is in the set.
  constexpr bool containsAll(std::string_view s) const {
    return std::all_of(s.begin(), s.end(), [this](char c) { return contains(c); });
  }
  // `s` without the bytes of the set at either end.
  constexpr std::string_view trim(std::string_view s) const {
    while (!s.empty() && contains(s.front())) {
      s.remove_prefix(1);
    }
    while (!s.empty() && contains(s.back())) {
      s.remove_suffix(1);
    }
    return s;
  }

 private:
  std::array<bool, 256> in_{};
};

// The bytes that may stand in a token (a header name, a cookie name, a method): letters, digits
// and "!#$%&'*+-.^_`|~".
inline constexpr CharSet tokenChars(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-.^_`|~");

inline bool isTokenChar(unsigned char c) {
  return tokenChars.contains(static_cast<char>(c));
}

// Whether `s` is a non-empty token.
inline bool isToken(std::string_view s) {
  return !s.empty() && tokenChars.containsAll(s);
}

}  // namespace fenwarp::http
