// What the load clients (wsload, idleload, headhold) share: their "--name value" options, the
// open-files limit raised to the hard limit, source addresses taken in turn from a range of
// 127.0.0.x, so that tens of thousands of connections to one server port do not run out of
// ephemeral ports, and the wait before the connections close.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace load {

// One "--name value" option and what its value sets.
struct Flag {
  std::string_view name;
  std::function<void(const std::string&)> set;
};

inline auto text(std::string& to) {
  return [&to](const std::string& v) { to = v; };
}

inline auto integer(int& to) {
  return [&to](const std::string& v) { to = std::stoi(v); };
}

// A count of threads or requests: at least one, whatever is asked.
inline auto count(int& to) {
  return [&to](const std::string& v) { to = std::max(1, std::stoi(v)); };
}

inline auto number(double& to) {
  return [&to](const std::string& v) { to = std::stod(v); };
}

[[noreturn]] inline void usage(const char* text) {
  std::fputs(text, stderr);
  std::exit(2);
}

// Applies the command line's "--name value" pairs; a name it does not know, or one without a
// value, ends the process with the usage text and status 2.
inline void parseFlags(int argc, char** argv, const char* usageText,
                       std::initializer_list<Flag> flags) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) {
      usage(usageText);
    }
    std::string_view name = argv[i];
    auto flag =
        std::find_if(flags.begin(), flags.end(), [name](const Flag& f) { return f.name == name; });
    if (flag == flags.end()) {
      usage(usageText);
    }
    flag->set(argv[i + 1]);
  }
}

// Up to the hard limit: each connection is a descriptor, and the soft limit is far lower.
inline void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The source addresses net.first ... net.(first + count - 1), one per connection in turn.
struct Sources {
  std::string net = "127.0.0";
  int first = 1;
  int count = 1;

  std::string address(uint64_t index) const {
    auto span = static_cast<uint64_t>(std::max(1, count));
    return net + "." + std::to_string(first + static_cast<int>(index % span));
  }
};

// Binds a TCP socket to connection `index`'s source address. The port is left to connect, which
// picks one free for that destination, where a bind would need one free for every destination.
// False on failure, with errno set.
inline bool bindSource(int fd, const Sources& sources, uint64_t index) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  if (::inet_pton(AF_INET, sources.address(index).c_str(), &src.sin_addr) != 1) {
    errno = EINVAL;
    return false;
  }
  return ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0;
}

// Waits for the blocked signal `stop`, or for `hold` seconds to pass when it is above 0.
inline void awaitClose(double hold, const sigset_t& stop) {
  if (hold > 0) {
    timespec t{static_cast<time_t>(hold),
               static_cast<long>((hold - static_cast<long>(hold)) * 1e9)};
    ::sigtimedwait(&stop, nullptr, &t);
    return;
  }
  int sig = 0;
  ::sigwait(&stop, &sig);
}

}  // namespace load
