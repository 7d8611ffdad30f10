#include <any>
#include <initializer_list>
#include <string_view>

#include "handler.hpp"
#include "http/response_writer.hpp"

namespace fenwarp {

namespace {

// Whether the texts of `left`, joined, equal the texts of `right`, joined: compares the call
// with the expected call without building either.
bool joinedEqual(std::initializer_list<std::string_view> left,
                 std::initializer_list<std::string_view> right) {
  std::size_t leftSize = 0;
  std::size_t rightSize = 0;
  for (std::string_view s : left) {
    leftSize += s.size();
  }
  for (std::string_view s : right) {
    rightSize += s.size();
  }
  if (leftSize != rightSize) {
    return false;
  }
  auto l = left.begin();
  auto r = right.begin();
  std::size_t li = 0;
  std::size_t ri = 0;
  for (std::size_t n = 0; n < leftSize; ++n) {
    while (li == l->size()) {
      ++l, li = 0;
    }
    while (ri == r->size()) {
      ++r, ri = 0;
    }
    if ((*l)[li++] != (*r)[ri++]) {
      return false;
    }
  }
  return true;
}

}  // namespace

const fenwarp::Session& S::Session(const http::Context& ctx) const {
  static const fenwarp::Session none;
  const std::any* value = ctx.value("session");
  const auto* session = value != nullptr ? std::any_cast<fenwarp::Session>(value) : nullptr;
  return session != nullptr ? *session : none;
}

http::Error S::serveV1(http::ResponseWriter& w, http::Request& r) {
  // The call is the method and the decoded path; the one call offered is the caller's own
  // party state: "PUT/v1/state/" + ID + "/party".
  if (!joinedEqual({r.method, r.path}, {"PUT/v1/state/", Session(r.context).ID, "/party"})) {
    http::writeError(w, "404 page not found", 404);
  }
  // The one call of the API is answered by the layer's empty 200.
  return {};
}

}  // namespace fenwarp
