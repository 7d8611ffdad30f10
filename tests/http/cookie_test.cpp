#include "http/cookie.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace fenwarp::http {
namespace {

using namespace std::string_view_literals;

struct Case {
  std::vector<std::string_view> lines;  // the values of the "Cookie" lines, in order
  std::vector<std::string_view> uuids;
};

// clang-format off
const Case cases[] = {
    {{}, {}},
    {{"uuid=abc"}, {"abc"}},
    {{"uuid=abc; uuid=def"}, {"abc", "def"}},
    {{" uuid=abc ;x=1"}, {"abc"}},
    {{";;x=1;; uuid=abc;;"}, {"abc"}},
    {{"uuid=a=b"}, {"a=b"}},
    // Empty values are found, and come first when they come first.
    {{"uuid="}, {""}},
    {{"uuid"}, {""}},
    {{"uuid=\"\""}, {""}},
    {{"uuid=; uuid=abc"}, {"", "abc"}},
    // One pair of quotes goes; a lone quote makes the value invalid.
    {{"uuid=\"abc\""}, {"abc"}},
    {{"uuid=\"\"abc\"\""}, {}},
    {{"uuid=\"abc; uuid=x"}, {"x"}},
    {{"uuid=abc\""}, {}},
    {{"uuid=\""}, {}},
    {{"uuid=a\"b"}, {}},
    // The value is not trimmed; the name is.
    {{"uuid= abc"}, {" abc"}},
    {{"uuid \t=abc"}, {"abc"}},
    {{"uuid=\tabc; uuid=ok"}, {"ok"}},
    {{"uuid=a b,c"}, {"a b,c"}},
    // The name is exact and a token.
    {{"UUID=abc"}, {}},
    {{"Uuid=abc; uuid=x"}, {"x"}},
    {{"u uid=abc"}, {}},
    {{"=abc"}, {}},
    {{"xuuid=a; uuidx=b"}, {}},
    // Bytes a value may not hold.
    {{"uuid=a\\b; uuid=ok"}, {"ok"}},
    {{"uuid=a\x7f"}, {}},
    {{"uuid=a\x80"}, {}},
    {{"uuid=caf\xc3\xa9"}, {}},
    {{"uuid=a\x1f"}, {}},
    {{"uuid=a\0b"sv}, {}},
    // Lines in order, each trimmed of blanks, tabs, CR and LF.
    {{"uuid=a", "x=1; uuid=b", "uuid=c"}, {"a", "b", "c"}},
    {{"x=1", "uuid=\\", "uuid=z"}, {"z"}},
    {{"\t\r\n uuid=abc\r\n\t "}, {"abc"}},
    {{"uuid=abc\r\n; \r\nuuid=def\t"}, {"abc", "def"}},
};
// clang-format on

TEST(Cookies, UuidValues) {
  for (const Case& c : cases) {
    Request r;
    r.headers.push_back({"Host", "h"});
    for (std::string_view line : c.lines) {
      r.headers.push_back({"Cookie", line});
      r.headers.push_back({"X-Other", "uuid=no"});
    }
    std::string trace;
    for (std::string_view line : c.lines) {
      trace.append("[").append(line).append("]");
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(cookies(r, "uuid"), c.uuids);
  }
}

TEST(Cookies, HeaderNameIgnoresCase) {
  Request r;
  r.headers = {{"cookie", "uuid=a"}, {"COOKIE", "uuid=b"}, {"CooKie", "uuid=c"}};
  EXPECT_EQ(cookies(r, "uuid"), (std::vector<std::string_view>{"a", "b", "c"}));
}

}  // namespace
}  // namespace fenwarp::http
