#include "net/memory_limit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "net/fd.hpp"

namespace fenwarp::net {
namespace {

constexpr auto npos = std::string_view::npos;

// The text of `rest` up to the first `separator`, which `rest` loses along with it.
std::string_view cut(std::string_view& rest, char separator) {
  const auto end = rest.find(separator);
  const std::string_view piece = rest.substr(0, end);
  rest = end == npos ? std::string_view{} : rest.substr(end + 1);
  return piece;
}

// `path` without the slashes it ends with.
std::string_view withoutEndSlashes(std::string_view path) {
  while (path.ends_with('/')) {
    path.remove_suffix(1);
  }
  return path;
}

std::string_view trimEnd(std::string_view text) {
  const auto last = text.find_last_not_of(" \t\n");
  return last == npos ? std::string_view{} : text.substr(0, last + 1);
}

// Whether `list` ("rw,memory", "cpu io memory") has `item` among its `separator`-parted items.
bool hasItem(std::string_view list, char separator, std::string_view item) {
  for (list = trimEnd(list); !list.empty();) {
    if (cut(list, separator) == item) {
      return true;
    }
  }
  return false;
}

// The first value that `find(line)` gives, over the lines of `text` in order.
template <typename Find>
auto firstLine(std::string_view text, Find find) -> decltype(find(text)) {
  while (!text.empty()) {
    if (auto found = find(cut(text, '\n'))) {
      return found;
    }
  }
  return {};
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The mount that one line of /proc/self/mountinfo describes, if it is the hierarchy of
// `version` that holds the memory controller. A line: id, parent, device, root, mount point,
// options, optional fields up to "-", then the file system's type, its source and its options.
std::optional<CgroupMount> memoryMountOf(std::string_view line, CgroupVersion version) {
  std::array<std::string_view, 6> fields;
  for (std::string_view& field : fields) {
    field = cut(line, ' ');
  }
  for (std::string_view optional = cut(line, ' '); optional != "-"; optional = cut(line, ' ')) {
    if (optional.empty()) {
      return std::nullopt;
    }
  }
  const std::string_view type = cut(line, ' ');
  cut(line, ' ');  // the source
  const std::string_view options = cut(line, ' ');
  const bool found = version == CgroupVersion::v2
                         ? type == "cgroup2"
                         : type == "cgroup" && hasItem(options, ',', "memory");
  if (!found) {
    return std::nullopt;
  }
  const std::string_view root = fields[3], point = fields[4];
  return CgroupMount{std::string(root), std::string(point)};
}

// The whole of a small file, or nothing when it cannot be read. (Plain system calls: the C++
// streams would page in a megabyte of code for a few reads at start.)
std::optional<std::string> readFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n > 0) {
      text.append(chunk.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

// `path` (absolute) in the tree at `root`.
std::string under(const std::string& root, std::string_view path) {
  return std::string(withoutEndSlashes(root)).append(path);
}

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// The process's cgroup in one hierarchy, as found in the tree: its mount point (in the tree)
// and its directory below it.
struct Cgroup {
  std::string point;
  std::string below;
};

std::optional<Cgroup> findCgroup(const std::string& root, std::string_view procSelfCgroup,
                                 std::string_view mountinfo, CgroupVersion version) {
  const auto path = cgroupPath(procSelfCgroup, version);
  const auto mount = findMount(mountinfo, version);
  if (!path || !mount) {
    return std::nullopt;
  }
  Cgroup cgroup{under(root, mount->point), pathBelow(*mount, *path).value_or("")};
  // A container's cgroup is often named as the host sees it while the mount shows the
  // container's own cgroup at its mount point, as its root: the mount point is the cgroup then.
  if (!exists(cgroup.point + cgroup.below)) {
    cgroup.below.clear();
  }
  return cgroup;
}

// Whether the v2 hierarchy holds the memory controller: a controller listed at its top is
// there for the whole hierarchy, also where a cgroup below has not enabled it.
bool holdsMemory(const Cgroup& cgroup) {
  const auto controllers = readFile(cgroup.point + "/cgroup.controllers");
  return controllers && hasItem(*controllers, ' ', "memory");
}

std::string_view parentOf(std::string_view dir) {
  const auto slash = dir.rfind('/');
  return slash == npos ? std::string_view{} : dir.substr(0, slash);
}

// The least of the limits in `file` from the cgroup up to the mount point: a cgroup's use counts
// against every ancestor's limit.
std::optional<std::uint64_t> leastLimit(const Cgroup& cgroup, const char* file) {
  std::optional<std::uint64_t> least;
  for (std::string_view below = cgroup.below;; below = parentOf(below)) {
    const auto text = readFile(cgroup.point + std::string(below) + "/" + file);
    const auto limit = text ? parseLimit(*text) : std::nullopt;
    if (limit && (!least || *limit < *least)) {
      least = limit;
    }
    if (below.empty()) {
      return least;
    }
  }
}

std::optional<std::uint64_t> cgroupLimit(const std::string& root) {
  const auto procSelfCgroup = readFile(under(root, "/proc/self/cgroup"));
  const auto mountinfo = readFile(under(root, "/proc/self/mountinfo"));
  if (!procSelfCgroup || !mountinfo) {
    return std::nullopt;
  }
  // A controller is in one hierarchy only: the v2 one where it holds memory, else the v1 one.
  if (const auto v2 = findCgroup(root, *procSelfCgroup, *mountinfo, CgroupVersion::v2);
      v2 && holdsMemory(*v2)) {
    return leastLimit(*v2, "memory.max");
  }
  if (const auto v1 = findCgroup(root, *procSelfCgroup, *mountinfo, CgroupVersion::v1)) {
    return leastLimit(*v1, "memory.limit_in_bytes");
  }
  return std::nullopt;
}

std::optional<std::uint64_t> memTotal(const std::string& root) {
  const auto meminfo = readFile(under(root, "/proc/meminfo"));
  return meminfo ? parseMemTotal(*meminfo) : std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parseLimit(std::string_view text) {
  // v1 rounds its "unlimited" (2^63 - 1) down to a whole page: 9223372036854771712 with 4 KiB
  // pages, less with larger ones. No real limit comes near 2^62.
  constexpr std::uint64_t unlimited = std::uint64_t{1} << 62;
  const auto value = parseNumber(trimEnd(text));
  if (!value || *value >= unlimited) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> parseMemTotal(std::string_view meminfo) {
  return firstLine(meminfo, [](std::string_view line) -> std::optional<std::uint64_t> {
    constexpr std::string_view name = "MemTotal:";
    if (!line.starts_with(name)) {
      return std::nullopt;
    }
    line.remove_prefix(name.size());
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    const std::string_view kib = cut(line, ' ');
    const auto value = line == "kB" ? parseNumber(kib) : std::nullopt;
    return value ? std::optional(*value * 1024) : std::nullopt;
  });
}

std::optional<std::string> cgroupPath(std::string_view procSelfCgroup, CgroupVersion version) {
  return firstLine(procSelfCgroup, [version](std::string_view line) -> std::optional<std::string> {
    // "id:controllers:path"; the path may hold colons of its own.
    const std::string_view id = cut(line, ':');
    const std::string_view controllers = cut(line, ':');
    const bool found = version == CgroupVersion::v2 ? id == "0" && controllers.empty()
                                                    : hasItem(controllers, ',', "memory");
    if (!found || line.empty()) {
      return std::nullopt;
    }
    return std::string(line);
  });
}

std::optional<CgroupMount> findMount(std::string_view mountinfo, CgroupVersion version) {
  return firstLine(mountinfo,
                   [version](std::string_view line) { return memoryMountOf(line, version); });
}

std::optional<std::string> pathBelow(const CgroupMount& mount, std::string_view path) {
  const std::string_view root = withoutEndSlashes(mount.root);
  path = withoutEndSlashes(path);
  // A cgroup outside the namespace's root shows as "/../...": not below the mount.
  const bool under =
      path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
  if (!under || (std::string(path) + "/").find("/../") != npos) {
    return std::nullopt;
  }
  return std::string(path.substr(root.size()));
}

std::uint64_t memoryLimit(const std::string& root) {
  std::uint64_t limit = memTotal(root).value_or(std::numeric_limits<std::uint64_t>::max());
  if (const auto cgroup = cgroupLimit(root)) {
    limit = std::min(limit, *cgroup);
  }
  return limit;
}

}  // namespace fenwarp::net
