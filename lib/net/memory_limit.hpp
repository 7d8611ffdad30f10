#pragma once

#include <cstdint>
#include <string>

namespace fenwarp::net {

// The memory this process may use, in bytes (placeholder: the machine's memory).
std::uint64_t memoryLimit(const std::string& root = "/");

}  // namespace fenwarp::net
