/*
 * Checks the CPU arithmetic without depending on the machine's own cgroups. QuotaCpus is fed
 * literal text, while CgroupCpuLimit is pointed at a mountinfo file, a cgroup file and a small
 * directory tree written for each case. The closing expectations cover how DefaultWorkerCount
 * combines affinity and quota.
 */
#include "common/cpus.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(WorkerCount, QuotaText) {
  static const struct {
    const char* cpu_max;
    std::optional<size_t> want;
  } cases[] = {
      {"max 100000", std::nullopt}, {"200000 100000", 2u}, {"150000 100000", 2u},
      {"50000 100000", 1u},         {"100000 100000", 1u}, {"", std::nullopt},
      {"-1 100000", std::nullopt},  {"100000 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotaCpus(c.cpu_max), c.want) << c.cpu_max;
}

// A cgroup2 tree in a temporary directory: the group's own cpu.max and its
// parents' give the CPU limit; "max" and unreadable text give none.
TEST(WorkerCount, CgroupQuotaFromTheGroupUpToTheRoot) {
  namespace fs = std::filesystem;
  // Each case lists the tree's cpu.max files and the process's group lines. In "the smallest level
  // wins", /a/b allows 6 and /a allows 2, so 2 is expected, and the line for hierarchy 12 has to
  // be skipped.
  struct Case {
    const char* name;
    std::map<std::string, std::string> cpu_max;  // group -> file text
    std::string self;                           // /proc/self/cgroup
    std::optional<size_t> want;
  } cases[] = {
      {"no limit anywhere", {{"/a", "max 100000\n"}}, "0::/a\n", std::nullopt},
      {"one and a half CPUs round up", {{"/a", "150000 100000\n"}}, "0::/a\n", 2},
      {"less than one CPU is one", {{"/a", "20000 100000\n"}}, "0::/a\n", 1},
      {"a parent's limit holds", {{"/a", "400000 100000"}, {"/a/b", "max 100000"}},
       "0::/a/b\n", 4},
      {"the smallest level wins", {{"/a", "200000 100000"}, {"/a/b", "600000 100000"}},
       "12:cpu:/x\n0::/a/b\n", 2},
      {"garbage is no limit", {{"/a", "lots 100000"}, {"/a/b", "100000 0"}}, "0::/a/b", std::nullopt},
      {"no unified line", {{"/a", "100000 100000"}}, "4:memory:/a\n", std::nullopt},
  };
  // The process id keeps test processes running side by side out of each other's tree.
  fs::path dir = fs::path(::testing::TempDir()) / ("atest-cgroup-" + std::to_string(getpid()));
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts empty, or a cpu.max left by the case before could still limit this one.
    fs::remove_all(dir);
    fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    write(dir / "mountinfo",
          "25 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
          "41 31 0:38 / " + mnt.string() + " rw,relatime shared:9 - cgroup2 cgroup2 rw\n");
    write(dir / "cgroup", c.self);
    // Joined as strings since the group starts with "/"; the path operator would take it as
    // absolute and drop the mount directory.
    for (const auto& [group, text] : c.cpu_max) write(mnt.string() + group + "/cpu.max", text);
    EXPECT_EQ(CgroupCpuLimit((dir / "mountinfo").string(), (dir / "cgroup").string()), c.want);
  }
  // Without a cgroup2 mount there is nothing to read.
  write(dir / "mountinfo", "25 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  EXPECT_EQ(CgroupCpuLimit((dir / "mountinfo").string(), (dir / "cgroup").string()), std::nullopt);
  fs::remove_all(dir);

  EXPECT_EQ(DefaultWorkerCount(8, std::nullopt), 8u);
  EXPECT_EQ(DefaultWorkerCount(2, std::nullopt), 2u) << "affinity of two CPUs";
  EXPECT_EQ(DefaultWorkerCount(8, 3), 3u) << "quota below the affinity";
  EXPECT_EQ(DefaultWorkerCount(2, 6), 2u) << "affinity below the quota";
  // Both inputs are raised to 1 before they are compared.
  EXPECT_EQ(DefaultWorkerCount(0, 0), 1u) << "never none";
}

}  // namespace
}  // namespace vorn
