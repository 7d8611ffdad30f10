/*
 * Checks the character and token helpers with inputs they must accept and near misses they must
 * reject, printing the failing input where a loop runs through several.
 */
#include "http/chars.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace fenwarp::http {
namespace {

TEST(Chars, HexValue) {
  constexpr std::string_view digits = "0123456789abcdef";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(hexValue(digits[i]), static_cast<int>(i)) << digits[i];
  }
  EXPECT_EQ(hexValue('A'), 10);
  EXPECT_EQ(hexValue('F'), 15);
  // '/', ':', '@', '`', 'G' and 'g' lie directly beside the digit and letter ranges in ASCII, so a
  // bound off by one shows here.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xA0'}) {
    EXPECT_EQ(hexValue(c), -1) << int(c);
  }
}

TEST(Chars, Scheme) {
  for (std::string_view s : {"http", "h", "H2", "svn+ssh", "a.b-c", "Z9+.-"}) {
    EXPECT_TRUE(isScheme(s)) << s;
  }
  for (std::string_view s : {"", "1http", "+a", ".a", "ht tp", "h_t", "h:", "h\xC3\xA9"}) {
    EXPECT_FALSE(isScheme(s)) << s;
  }
}

TEST(Chars, EscapeAt) {
  EXPECT_TRUE(isEscapeAt("%41", 0));
  EXPECT_TRUE(isEscapeAt("a%fF", 1));
  EXPECT_FALSE(isEscapeAt("%4", 0));
  EXPECT_FALSE(isEscapeAt("%", 0));
  EXPECT_FALSE(isEscapeAt("%4g", 0));
  EXPECT_FALSE(isEscapeAt("%g4", 0));
  EXPECT_FALSE(isEscapeAt("ab%4", 2));
}

TEST(Chars, Token) {
  EXPECT_TRUE(isToken("!#$%&'*+-.^_`|~09azAZ"));
  for (std::string_view s : {"", "a b", "a/b", "a:b", "a\"b", "a\x7F", "\xC3\xA9"}) {
    EXPECT_FALSE(isToken(s)) << s;
  }
  EXPECT_TRUE(equalFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equalFold("a", "ab"));
  // These are the UTF-8 bytes of a small and a capital accented letter. They differ only in bit
  // 0x20 (A9 against 89), so folding by that bit without checking for a letter would wrongly match
  // them.
  EXPECT_FALSE(equalFold("\xC3\xA9", "\xC3\x89"));  // ASCII letters only
}

}  // namespace
}  // namespace fenwarp::http
