#include "log/log.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

namespace fenwarp::log {
namespace {

// Length of "2006/01/02 15:04:05 ".
constexpr std::size_t prefixLength = 20;

// Writes all of `data` to fd 2 with as few write(2) calls as the kernel allows: one, unless
// it writes only part or a signal interrupts it. Other failures drop the rest; a logger has
// nowhere to report them.
void writeAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Writes the local date and time and a blank into `out`, which holds prefixLength + 1 bytes.
void formatPrefix(char* out) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr ||
      std::strftime(out, prefixLength + 1, "%Y/%m/%d %H:%M:%S ", &local) != prefixLength) {
    // Only a year beyond 9999 (or before 1000) could get here; keep the line's shape.
    std::memcpy(out, "0000/00/00 00:00:00 ", prefixLength + 1);
  }
}

}  // namespace

void print(std::string_view message) {
  // Most lines fit on the stack; longer ones take one allocation.
  constexpr std::size_t stackSize = 1024;
  const std::size_t size = prefixLength + message.size() + 1;
  if (size <= stackSize) {
    char line[stackSize];
    formatPrefix(line);
    if (!message.empty()) {
      std::memcpy(line + prefixLength, message.data(), message.size());
    }
    line[size - 1] = '\n';
    writeAll(line, size);
    return;
  }
  std::string line(size, '\0');
  formatPrefix(line.data());  // writes its terminating NUL into the message's place
  std::memcpy(line.data() + prefixLength, message.data(), message.size());
  line[size - 1] = '\n';
  writeAll(line.data(), size);
}

void writeStderr(std::string_view text) {
  writeAll(text.data(), text.size());
}

}  // namespace fenwarp::log
