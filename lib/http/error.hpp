#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace fenwarp::http {

// The result of every handler operation: none, or an error carrying a message text.
// Copies share their text, so a sentinel error is recognised by identity with is().
class Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : message_(std::make_shared<const std::string>(std::move(message))) {}

  explicit operator bool() const { return message_ != nullptr; }
  const std::string& message() const { return message_ ? *message_ : empty(); }
  // True when both are the very same error value, not merely errors with equal texts.
  bool is(const Error& other) const { return message_ == other.message_; }

  // An error whose text is `context`, a colon, a blank and this error's text.
  Error wrap(std::string_view context) const {
    std::string text(context);
    text += ": ";
    text += message();
    return Error(std::move(text));
  }

 private:
  static const std::string& empty() {
    // Reached from the workers, which may still run as the process exits: the process ends
    // with _exit and runs no static destructor, and in a test binary, whose workers outlive
    // main, the destructor of an empty string frees nothing.
    static const std::string none;
    return none;
  }

  std::shared_ptr<const std::string> message_;
};

// The system's message for `ec`, starting in lower case like the rest of the error texts
// ("connection reset by peer").
inline std::string systemMessage(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace fenwarp::http
