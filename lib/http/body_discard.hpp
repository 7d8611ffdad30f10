#pragma once

#include <cstddef>
#include <string_view>

#include "http/limits.hpp"
#include "http/request_parser.hpp"

namespace fenwarp::http {

// The unread body of a request, discarded so that the connection can serve the next one, within
// its bounds however its bytes arrive. A body that may not or cannot be discarded ends the
// connection after the reply instead.
class BodyDiscard {
 public:
  enum class Result { done, needMore, close };

  explicit BodyDiscard(const RequestParser& parser)
      : body_(parser.body()),
        // A client that waits for "100 Continue" sends no body: the connection cannot be reused.
        allowed_(!parser.expectsContinue() &&
                 (parser.chunked() || parser.lengthRemaining() <= maxDiscardBytes)) {}

  // Takes what `data` holds of the body; `used` is how much of it belonged to the body.
  Result take(std::string_view data, std::size_t& used) {
    used = 0;
    if (!allowed_) {
      return Result::close;
    }
    const RequestBody::Result result = body_.discard(data, used);
    wireBytes_ += used;
    // The bound counts the body, however its last bytes arrive; chunk framing gets a bound
    // of its own.
    if (result == RequestBody::Result::error || body_.bytes() > maxDiscardBytes ||
        wireBytes_ > maxDiscardWireBytes) {
      return Result::close;
    }
    return result == RequestBody::Result::done ? Result::done : Result::needMore;
  }

 private:
  RequestBody body_;
  bool allowed_;
  std::size_t wireBytes_ = 0;
};

}  // namespace fenwarp::http
