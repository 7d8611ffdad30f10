#pragma once

#include <string>
#include <string_view>

namespace fenwarp::http {

// What a request target names: the path (percent-decoded, without the query) and, for a
// target given as a full URL or as an authority, its host.
struct Target {
  std::string_view path;
  std::string_view host;
};

// Parses a request target in origin form ("/a?b"), absolute form ("http://h/a"), asterisk form
// ("*") or, for CONNECT, authority form ("h:443"). A decoded path that differs from the raw
// one is stored in `storage`, which must outlive the result. Returns false for a target that
// is malformed or holds an invalid percent escape.
bool parseTarget(std::string_view method, std::string_view target, std::string& storage,
                 Target& out);

// Percent-decodes `in` into `out` ("%2F" gives "/", a "+" stays). False for an invalid escape.
bool percentDecode(std::string_view in, std::string& out);

}  // namespace fenwarp::http
