#include "net/memory_limit.hpp"

#include <unistd.h>

namespace fenwarp::net {

std::uint64_t memoryLimit(const std::string&) {
  return static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
         static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace fenwarp::net
