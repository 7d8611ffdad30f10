#pragma once

#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace fenwarp::http {

// Redirects to `url` with `status`: sets "Location"; for GET and HEAD also "Content-Type" as
// HTML, and for GET a body with a link to the target.
void redirect(ResponseWriter& w, const Request& r, std::string_view url, unsigned status);

}  // namespace fenwarp::http
