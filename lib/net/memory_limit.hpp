#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenwarp::net {

// The memory this process may use, in bytes: the least of its cgroup's memory limit (the nearest
// limited ancestor) and the machine's memory (MemTotal). Files are read under `root`: "/" in the
// program, a fixture tree in the tests. A file that cannot be read sets no limit; with none at
// all, the largest value.
std::uint64_t memoryLimit(const std::string& root = "/");

// The parts of memoryLimit that read text, for their tests.

enum class CgroupVersion { v1, v2 };

// A cgroup hierarchy's mount: the cgroup it shows at its mount point (a container sees its own
// cgroup there, as "/" or as its path on the host) and where it is mounted.
struct CgroupMount {
  std::string root;
  std::string point;
};

// A limit file's value (v2 memory.max, v1 memory.limit_in_bytes): nothing for "max", for v1's
// "unlimited" (a value at or above 2^62, the largest page count rounded down), and for text
// that is not a number.
std::optional<std::uint64_t> parseLimit(std::string_view text);

// MemTotal of /proc/meminfo, in bytes.
std::optional<std::uint64_t> parseMemTotal(std::string_view meminfo);

// The process's cgroup in the memory hierarchy of `version`, from /proc/self/cgroup: the path of
// the "0::" line (v2), or of the line whose controllers include "memory" (v1).
std::optional<std::string> cgroupPath(std::string_view procSelfCgroup, CgroupVersion version);

// Where the hierarchy of `version` that holds the memory controller is mounted, from
// /proc/self/mountinfo: the cgroup2 mount (v2), or the cgroup mount with the "memory" option (v1).
std::optional<CgroupMount> findMount(std::string_view mountinfo, CgroupVersion version);

// The cgroup's directory below the mount point: `path` without the mount's root ("" for the
// mount point itself); nothing when `path` does not lie under the root.
std::optional<std::string> pathBelow(const CgroupMount& mount, std::string_view path);

}  // namespace fenwarp::net
