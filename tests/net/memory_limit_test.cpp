#include "net/memory_limit.hpp"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace fenwarp::net {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t noLimit = std::numeric_limits<std::uint64_t>::max();

TEST(ParseLimit, ReadsANumberAndTellsNoLimitApart) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"268435456\n", 268435456},
      {"0\n", 0},
      {"max\n", std::nullopt},
      {"9223372036854771712\n", std::nullopt},  // v1 unlimited, 4 KiB pages
      {"9223372036854710272\n", std::nullopt},  // v1 unlimited, 64 KiB pages
      {"4611686018427387904\n", std::nullopt},  // 2^62
      {"4611686018427387903\n", 4611686018427387903},
      {"", std::nullopt},
      {"12M\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"99999999999999999999999\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parseLimit(text), want) << text;
  }
}

TEST(ParseMemTotal, ReadsKibibytesAsBytes) {
  EXPECT_EQ(parseMemTotal("MemTotal:       24678064 kB\nMemFree:  1 kB\n"), 24678064 * 1024ull);
  EXPECT_EQ(parseMemTotal("MemFree:  1 kB\nMemTotal: 2048 kB\n"), 2048 * 1024ull);
  EXPECT_EQ(parseMemTotal("MemFree:  1 kB\n"), std::nullopt);
  EXPECT_EQ(parseMemTotal("MemTotal: many kB\n"), std::nullopt);
  EXPECT_EQ(parseMemTotal("MemTotal: 2048\n"), std::nullopt);
}

TEST(CgroupPath, FindsTheMemoryHierarchysLine) {
  const std::string hybrid =
      "12:cpu,cpuacct:/a\n4:blkio,memory:/process_api/231e\n1:name=systemd:/b\n0::/c:d\n";
  EXPECT_EQ(cgroupPath(hybrid, CgroupVersion::v1), "/process_api/231e");
  EXPECT_EQ(cgroupPath(hybrid, CgroupVersion::v2), "/c:d");
  EXPECT_EQ(cgroupPath("0::/\n", CgroupVersion::v2), "/");
  EXPECT_EQ(cgroupPath("0::/\n", CgroupVersion::v1), std::nullopt);
  EXPECT_EQ(cgroupPath("5:memoryx:/a\n3:nomemory:/b\n", CgroupVersion::v1), std::nullopt);
  EXPECT_EQ(cgroupPath("", CgroupVersion::v2), std::nullopt);
}

const char* const hybridMountinfo =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime shared:5 - cgroup cgroup rw,cpu\n"
    "40 36 0:36 /docker/abc /sys/fs/cgroup/memory rw,relatime shared:8 master:2 - cgroup cgroup "
    "rw,memory\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(FindMount, FindsTheMountOfEachVersion) {
  const auto v1 = findMount(hybridMountinfo, CgroupVersion::v1);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->root, "/docker/abc");
  EXPECT_EQ(v1->point, "/sys/fs/cgroup/memory");
  const auto v2 = findMount(hybridMountinfo, CgroupVersion::v2);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->root, "/");
  EXPECT_EQ(v2->point, "/sys/fs/cgroup/unified");
  // A line cut short, without the "-" that ends the optional fields, names no mount.
  EXPECT_EQ(findMount("40 36 0:36 / /sys/fs/cgroup/memory rw shared:8 cgroup cgroup rw,memory\n",
                      CgroupVersion::v1),
            std::nullopt);
  EXPECT_EQ(findMount("", CgroupVersion::v2), std::nullopt);
}

TEST(PathBelow, StripsTheMountsRoot) {
  struct Case {
    std::string root, path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/", "/", ""},
      {"/", "/a/b", "/a/b"},
      {"/", "/a/b/", "/a/b"},
      {"/docker/abc", "/docker/abc", ""},
      {"/docker/abc", "/docker/abc/inner", "/inner"},
      {"/docker/abc/", "/docker/abc/inner", "/inner"},
      {"/docker/abc", "/docker/abcd", std::nullopt},
      {"/docker/abc", "/other", std::nullopt},
      {"/", "/../sibling", std::nullopt},  // outside the cgroup namespace
      {"/", "/a/..", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathBelow({c.root, "/sys/fs/cgroup"}, c.path), c.want) << c.root << " " << c.path;
  }
}

// A tree of files in a scratch directory, standing for "/" of a machine.
class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "memory_limit.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~Tree() { fs::remove_all(root_); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  void write(const std::string& path, const std::string& text) const {
    const fs::path file = root_ / path.substr(1);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

using Files = std::vector<std::pair<std::string, std::string>>;

const std::string memTotal4GiB = "MemTotal:        4194304 kB\nMemFree:   1000 kB\n";
constexpr std::uint64_t fourGiB = 4096 * MiB;

const std::string v2Mountinfo =
    "23 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
const std::string v1Mountinfo =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:5 - cgroup cgroup rw,cpu,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime shared:8 - cgroup cgroup rw,memory\n";
const std::string v2Controllers = "cpuset cpu io memory hugetlb pids\n";
const std::string v1Unlimited = "9223372036854771712\n";

struct Case {
  const char* name;
  Files files;
  std::uint64_t want;
};

std::vector<Case> cases() {
  const std::string v2 = "/sys/fs/cgroup";
  const std::string v1 = "/sys/fs/cgroup/memory";
  const std::string service = "/system.slice/fenwarp.service";
  return {
      {"v2 limit",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "0::" + service + "\n"},
        {"/proc/self/mountinfo", v2Mountinfo},
        {v2 + "/cgroup.controllers", v2Controllers},
        {v2 + service + "/memory.max", "268435456\n"}},
       256 * MiB},
      {"v2 max with a limited ancestor",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "0::" + service + "\n"},
        {"/proc/self/mountinfo", v2Mountinfo},
        {v2 + "/cgroup.controllers", v2Controllers},
        {v2 + service + "/memory.max", "max\n"},
        {v2 + "/system.slice/memory.max", "536870912\n"}},
       512 * MiB},
      {"v2 least of the cgroup, its parent and the mount point",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "0::" + service + "\n"},
        {"/proc/self/mountinfo", v2Mountinfo},
        {v2 + "/cgroup.controllers", v2Controllers},
        {v2 + service + "/memory.max", "1073741824\n"},
        {v2 + "/system.slice/memory.max", "805306368\n"},
        {v2 + "/memory.max", "536870912\n"}},
       512 * MiB},
      {"v2 max everywhere: MemTotal",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "0::" + service + "\n"},
        {"/proc/self/mountinfo", v2Mountinfo},
        {v2 + "/cgroup.controllers", v2Controllers},
        {v2 + service + "/memory.max", "max\n"},
        {v2 + "/system.slice/memory.max", "max\n"}},
       fourGiB},
      {"v2 limit above MemTotal: MemTotal",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "0::" + service + "\n"},
        {"/proc/self/mountinfo", v2Mountinfo},
        {v2 + "/cgroup.controllers", v2Controllers},
        {v2 + service + "/memory.max", "8589934592\n"}},
       fourGiB},
      {"v2 unreadable limit: the ancestor's",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "0::" + service + "\n"},
        {"/proc/self/mountinfo", v2Mountinfo},
        {v2 + "/cgroup.controllers", v2Controllers},
        {v2 + service + "/memory.max", "lots\n"},
        {v2 + "/system.slice/memory.max", "536870912\n"}},
       512 * MiB},
      {"v2 cgroup outside the namespace: the mount point's",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "0::/../elsewhere\n"},
        {"/proc/self/mountinfo", v2Mountinfo},
        {v2 + "/cgroup.controllers", v2Controllers},
        {v2 + "/memory.max", "268435456\n"},
        {"/sys/fs/elsewhere/memory.max", "1048576\n"}},
       256 * MiB},
      {"v1 layout",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "5:cpu,cpuacct:/docker/abc\n4:memory:/docker/abc\n"},
        {"/proc/self/mountinfo", v1Mountinfo},
        {v1 + "/docker/abc/memory.limit_in_bytes", "268435456\n"},
        {v1 + "/docker/memory.limit_in_bytes", v1Unlimited},
        {v1 + "/memory.limit_in_bytes", v1Unlimited}},
       256 * MiB},
      {"v1 unlimited: MemTotal",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "4:memory:/docker/abc\n"},
        {"/proc/self/mountinfo", v1Mountinfo},
        {v1 + "/docker/abc/memory.limit_in_bytes", v1Unlimited},
        {v1 + "/memory.limit_in_bytes", v1Unlimited}},
       fourGiB},
      {"v1 limited ancestor",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "4:memory:/kubepods/burstable/pod1/c1\n"},
        {"/proc/self/mountinfo", v1Mountinfo},
        {v1 + "/kubepods/burstable/pod1/c1/memory.limit_in_bytes", v1Unlimited},
        {v1 + "/kubepods/burstable/pod1/memory.limit_in_bytes", "402653184\n"},
        {v1 + "/kubepods/memory.limit_in_bytes", "1073741824\n"}},
       384 * MiB},
      {"v1 beside a v2 hierarchy without memory",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "4:memory:/docker/abc\n0::/docker/abc\n"},
        {"/proc/self/mountinfo",
         v1Mountinfo + "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/unified/cgroup.controllers", "hugetlb\n"},
        {"/sys/fs/cgroup/unified/docker/abc/memory.max", "1048576\n"},
        {v1 + "/docker/abc/memory.limit_in_bytes", "268435456\n"}},
       256 * MiB},
      // The path is the host's and names no cgroup of this view, nor do its parts: a cgroup
      // of the container's that happens to bear the name of one is not an ancestor.
      {"container path not under the mount: the mount point's",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "4:memory:/process_api/231e\n0::/\n"},
        {"/proc/self/mountinfo", v1Mountinfo},
        {v1 + "/memory.limit_in_bytes", "268435456\n"},
        {v1 + "/process_api/memory.limit_in_bytes", "1048576\n"}},
       256 * MiB},
      {"the mount's root stripped from the path",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "4:memory:/docker/abc/inner\n"},
        {"/proc/self/mountinfo",
         "40 36 0:36 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
        {v1 + "/inner/memory.limit_in_bytes", "268435456\n"},
        {v1 + "/memory.limit_in_bytes", "536870912\n"}},
       256 * MiB},
      {"no cgroup files: MemTotal", {{"/proc/meminfo", memTotal4GiB}}, fourGiB},
      {"no mountinfo: MemTotal",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "0::" + service + "\n"},
        {v2 + "/cgroup.controllers", v2Controllers},
        {v2 + service + "/memory.max", "268435456\n"}},
       fourGiB},
      {"no limit file anywhere: MemTotal",
       {{"/proc/meminfo", memTotal4GiB},
        {"/proc/self/cgroup", "0::" + service + "\n"},
        {"/proc/self/mountinfo", v2Mountinfo},
        {v2 + "/cgroup.controllers", v2Controllers}},
       fourGiB},
      {"no meminfo: the cgroup's",
       {{"/proc/self/cgroup", "0::" + service + "\n"},
        {"/proc/self/mountinfo", v2Mountinfo},
        {v2 + "/cgroup.controllers", v2Controllers},
        {v2 + service + "/memory.max", "268435456\n"}},
       256 * MiB},
      {"nothing readable", {}, noLimit},
  };
}

TEST(MemoryLimit, TheLeastOfTheCgroupsLimitsAndMemTotal) {
  for (const Case& c : cases()) {
    Tree tree;
    for (const auto& [path, text] : c.files) {
      tree.write(path, text);
    }
    EXPECT_EQ(memoryLimit(tree.root()), c.want) << c.name;
  }
}

// Whatever this machine's layout, its memory is found.
TEST(MemoryLimit, ThisMachineHasSome) {
  const std::uint64_t limit = memoryLimit();
  EXPECT_GT(limit, 0u);
  EXPECT_LT(limit, noLimit);
}

}  // namespace
}  // namespace fenwarp::net
