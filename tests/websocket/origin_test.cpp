/*
 * Feeds URL texts to parseUrl in two tables: texts that must parse, with the scheme and host they
 * yield, and texts that must fail, with the exact error. An empty error means success, even when
 * no host was found.
 */
#include "websocket/origin.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace fenwarp::websocket {
namespace {

struct Parsed {
  std::string_view text, scheme, host;
};

constexpr Parsed parsedCases[] = {
    {"http://example.com", "http", "example.com"},
    {"HTTPS://Example.COM:8443/a/b?q=1#f", "HTTPS", "Example.COM:8443"},
    {"http://user:pw@h:80/x", "http", "h:80"},
    {"http://a@b%40c:d@h", "http", "h"},  // the last "@" ends the user info
    {"ws://[::1]:8080/", "ws", "[::1]:8080"},
    {"http://[fe80::1%25eth0]", "http", "[fe80::1%25eth0]"},
    {"http://h:", "http", "h:"},
    {"//h/path", "", "h"},
    {"http://h%C3%A9", "http", "h%C3%A9"},  // as written, not decoded
    {"http://h\xC3\xA9", "http", "h\xC3\xA9"},
    // No authority: a valid reference without a host.
    {"null", "", ""},
    {"http://", "http", ""},
    {"http:h", "http", ""},
    {"file:///etc/x", "file", ""},
    {"mailto:a@b", "mailto", ""},
    {"a+b-c.d:x", "a+b-c.d", ""},
    {"/a:b", "", ""},
    {"a/b:c", "", ""},
    {"?q:1", "", ""},
};

TEST(ParseUrl, KeepsSchemeAndHost) {
  for (const Parsed& c : parsedCases) {
    const UrlResult r = parseUrl(c.text);
    // Checked along with the parts, since an empty scheme or host is also a valid result.
    EXPECT_EQ(r.error, "") << c.text;
    EXPECT_EQ(r.url.scheme, c.scheme) << c.text;
    EXPECT_EQ(r.url.host, c.host) << c.text;
  }
}

struct Failed {
  std::string_view text, error;
};

constexpr Failed failedCases[] = {
    {"http://a b", R"(invalid character " " in URL)"},
    {"http://h/\t", R"(invalid character "\t" in URL)"},
    {"http://h\x7F", R"(invalid character "\x7f" in URL)"},
    {":foo", R"(missing scheme before ":")"},
    {"1http://h", R"(scheme "1http" does not start with a letter)"},
    {"127.0.0.1:8080", R"(scheme "127.0.0.1" does not start with a letter)"},
    {"ht_tp://h", R"(invalid character "_" in scheme)"},
    {"http://h/%zz", R"(malformed percent escape "%zz")"},
    {"http://h/%4", R"(malformed percent escape "%4")"},
    {"null%", R"(malformed percent escape "%")"},
    {"http://[::1", R"(missing "]" in host)"},
    {"http://[::1]x", R"(unexpected "x" after "]" in host)"},
    {"http://h:8o", R"(port "8o" is not a number)"},
    {"http://h:1:2", R"(port "1:2" is not a number)"},
    {"http://::1", R"(port ":1" is not a number)"},
    {"http://h{x}", R"(invalid character "{" in host)"},
    {"http://a]b", R"(invalid character "]" in host)"},
    {"http://u[@h", R"(invalid character "[" in user info)"},
};

TEST(ParseUrl, Refuses) {
  for (const Failed& c : failedCases) {
    // Only the error is compared; what the URL's parts hold after a failure is left open.
    EXPECT_EQ(parseUrl(c.text).error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace fenwarp::websocket
