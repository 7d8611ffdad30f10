#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenwarp::flag {

// The error returned when "-h" or "-help" was given.
inline constexpr std::string_view helpRequested = "flag: help requested";

// A set of named integer options, parsed from command-line words.
class FlagSet {
 public:
  // Where messages and the usage text go; standard error by default.
  using Output = std::function<void(std::string_view)>;

  explicit FlagSet(std::string name, Output output = {});

  // Defines the option `name` with its default and usage text. The returned reference holds
  // the parsed value and lives as long as the set. A name that is empty, begins with '-',
  // contains '=' or is already defined is a programming error: std::invalid_argument.
  const std::int64_t& int64(std::string name, std::int64_t value, std::string usage);

  // Parses `args` (the words after the program name). On failure the message line (none for
  // help) and the usage text have been written to the output, and the message is returned.
  std::optional<std::string> parse(std::span<const std::string> args);

  // The words left after the options.
  std::span<const std::string> args() const { return rest_; }

  // "Usage of NAME:" followed by one entry per option.
  std::string usage() const;

 private:
  struct Option {
    std::string usage;
    std::int64_t value, defaultValue;
  };
  // Writes `text` to the output.
  void write(std::string_view text) const;
  // Writes `message` as a line and the usage text, and returns the message.
  std::string fail(std::string message) const;

  std::string name_;
  Output output_;
  // By name: sorted for the usage text, and map nodes keep int64()'s references valid.
  std::map<std::string, Option, std::less<>> options_;
  std::span<const std::string> rest_;
};

}  // namespace fenwarp::flag
