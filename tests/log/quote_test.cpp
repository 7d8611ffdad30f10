#include "log/quote.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace fenwarp::log {
namespace {

using namespace std::string_view_literals;

struct Case {
  std::string_view input, quoted, escaped;
};

// Each input with its quoted form and its form with control characters escaped, by the rule
// that log/quote.hpp gives.
constexpr Case cases[] = {
    // Plain ASCII, and '"' and '\' (escaped only by quote()).
    {"", R"("")", ""},
    {"hello, world", R"("hello, world")", "hello, world"},
    {" !~", R"(" !~")", " !~"},
    {"a\"b", R"("a\"b")", "a\"b"},
    {"a\\b", R"("a\\b")", "a\\b"},
    {"'", R"("'")", "'"},
    // The seven named escapes.
    {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"(\a\b\f\n\r\t\v)"},
    {"GET /a\r\nX: y", R"("GET /a\r\nX: y")", R"(GET /a\r\nX: y)"},
    // Other control bytes and DEL.
    {"\0"sv, R"("\x00")", R"(\x00)"},
    {"\x01\x1b\x1f", R"("\x01\x1b\x1f")", R"(\x01\x1b\x1f)"},
    {"\x7f", R"("\x7f")", R"(\x7f)"},
    {"a\0b"sv, R"("a\x00b")", R"(a\x00b)"},
    // Valid printable UTF-8 stays as it is: 2, 3 and 4 bytes, U+FFFD itself, U+10FFFF is not.
    {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
    {"\xe2\x82\xac 5", "\"\xe2\x82\xac 5\"", "\xe2\x82\xac 5"},
    {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\"", "\xe6\x97\xa5\xe6\x9c\xac"},
    {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
    {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\xef\xbf\xbd"},
    {"e\xcc\x81", "\"e\xcc\x81\"", "e\xcc\x81"},  // combining mark (M)
    // Invalid bytes, each escaped separately.
    {"\xff", R"("\xff")", R"(\xff)"},
    {"a\x80z", R"("a\x80z")", R"(a\x80z)"},
    {"\xfe\xff", R"("\xfe\xff")", R"(\xfe\xff)"},
    {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")", R"(\xf5\x80\x80\x80)"},
    // Truncated sequences: at the end, and cut short by another character.
    {"\xc3", R"("\xc3")", R"(\xc3)"},
    {"\xe2\x82", R"("\xe2\x82")", R"(\xe2\x82)"},
    {"\xf0\x9f\x98", R"("\xf0\x9f\x98")", R"(\xf0\x9f\x98)"},
    {"\xe2\x82x", R"("\xe2\x82x")", R"(\xe2\x82x)"},
    {"\xe2\xc3\xa9", "\"\\xe2\xc3\xa9\"", "\\xe2\xc3\xa9"},
    // Overlong forms, surrogates and code points above U+10FFFF.
    {"\xc0\xaf", R"("\xc0\xaf")", R"(\xc0\xaf)"},
    {"\xc1\xbf", R"("\xc1\xbf")", R"(\xc1\xbf)"},
    {"\xe0\x80\xaf", R"("\xe0\x80\xaf")", R"(\xe0\x80\xaf)"},
    {"\xe0\x9f\xbf", R"("\xe0\x9f\xbf")", R"(\xe0\x9f\xbf)"},
    {"\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")", R"(\xf0\x8f\xbf\xbf)"},
    {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"(\xed\xa0\x80)"},
    {"\xed\xbf\xbf", R"("\xed\xbf\xbf")", R"(\xed\xbf\xbf)"},
    {"\xed\x9f\xbf", R"("\ud7ff")", R"(\ud7ff)"},  // U+D7FF: valid, but unassigned
    {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"(\xf4\x90\x80\x80)"},
    // Valid but not printable: C1 controls, separators other than U+0020, format characters,
    // private use, unassigned, above U+FFFF.
    {"\xc2\x85", R"("\u0085")", R"(\u0085)"},
    {"\xc2\xa0", R"("\u00a0")", R"(\u00a0)"},
    {"\xc2\xad", R"("\u00ad")", R"(\u00ad)"},
    {"a\xe2\x80\xa8z", R"("a\u2028z")", R"(a\u2028z)"},
    {"\xe2\x80\xa9", R"("\u2029")", R"(\u2029)"},
    {"\xe2\x80\x8b", R"("\u200b")", R"(\u200b)"},
    {"\xe3\x80\x80", R"("\u3000")", R"(\u3000)"},
    {"\xef\xbb\xbf", R"("\ufeff")", R"(\ufeff)"},
    {"\xee\x80\x80", R"("\ue000")", R"(\ue000)"},
    {"\xef\xbf\xbf", R"("\uffff")", R"(\uffff)"},
    {"\xf3\xa0\x80\x81", R"("\U000e0001")", R"(\U000e0001)"},
    {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")", R"(\U0010ffff)"},
    {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\"", "\xf0\x90\x80\x80"},  // U+10000 is printable
    // Mixed.
    {"/a\"b\\c\n\xff\xc2\xa0\xc3\xa9", "\"/a\\\"b\\\\c\\n\\xff\\u00a0\xc3\xa9\"",
     "/a\"b\\c\\n\\xff\\u00a0\xc3\xa9"},
};

std::string hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    out += hexDigits[c >> 4];
    out += hexDigits[c & 0xF];
    out += ' ';
  }
  return out;
}

TEST(Quote, Table) {
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.input), c.quoted) << "input bytes: " << hex(c.input);
  }
}

TEST(EscapeControls, Table) {
  for (const Case& c : cases) {
    EXPECT_EQ(escapeControls(c.input), c.escaped) << "input bytes: " << hex(c.input);
  }
}

// Every ASCII byte: printable ones pass unchanged, the others come out as a named or \x escape.
TEST(Quote, EveryAsciiByte) {
  for (int b = 0; b < 0x80; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string got = escapeControls(in);
    if (b >= 0x20 && b < 0x7F) {
      EXPECT_EQ(got, in) << b;
    } else {
      ASSERT_GE(got.size(), 2u) << b;
      EXPECT_EQ(got[0], '\\') << b;
    }
  }
}

}  // namespace
}  // namespace fenwarp::log
