#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace fenwarp::http {

// The values of the request's cookies named `name` (case-sensitive), in the order of the
// "Cookie" lines and of the pairs within them. Malformed pairs and values holding bytes a
// cookie may not carry are skipped; a value in one pair of double quotes loses them.
std::vector<std::string_view> cookies(const Request& r, std::string_view name);
// The first of them, or nothing.
std::optional<std::string_view> firstCookie(const Request& r, std::string_view name);

}  // namespace fenwarp::http
