#include "vorn-a-test/runtime.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "vorn-a-test/state.h"

namespace vorn::atest {
namespace {

TEST(ValidateInteger, ParserTexts) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"115200", ""},
      {"+9600", ""},
      {"0", ""},
      {"4294967295", ""},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"1e5", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"0x10", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {"4294967296", "number too large to fit in target type"},
      {"99999999999999999999999", "number too large to fit in target type"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_integer(c.value), c.want) << "'" << c.value << "'";
}

TEST(DebugForms, OptAndCommand) {
  Opt opt;
  EXPECT_EQ(DebugString(opt), "Opt { no_vorn: false, baud_rate: 115200, cpu_list: [] }");
  opt.no_vorn = true;
  opt.baud_rate = 9600;
  opt.cpu_list = {0, 1};
  EXPECT_EQ(DebugString(opt), "Opt { no_vorn: true, baud_rate: 9600, cpu_list: [0, 1] }");
  EXPECT_EQ(DebugString(PortCommand::Quit()), "Quit");
  EXPECT_EQ(DebugString(PortCommand::Refresh(16)), "RefreshDivider(16.0)");
  EXPECT_EQ(DebugString(PortCommand::Refresh(0.5)), "RefreshDivider(0.5)");
}

std::string AllowedCpus() {
  std::ifstream in("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 18));
  return "";
}

// Starts `count` threads through the pinner; the CPU lists they end up with.
std::multiset<std::string> StartThreads(WorkerPinner& pinner, int count) {
  std::mutex m;
  std::multiset<std::string> seen;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&] {
      pinner.pin_worker_thread();
      std::lock_guard l(m);
      seen.insert(AllowedCpus());
    });
  for (auto& t : threads) t.join();
  return seen;
}

TEST(WorkerPinner, EachThreadTakesTheNextListedCpu) {
  auto table = ReadCpuTable();
  ASSERT_TRUE(table.ok()) << table.error();
  if (table->size() < 2) GTEST_SKIP() << "needs two CPUs";
  // Listed values are positions in the table: 0 and the last one.
  size_t last = table->size() - 1;
  WorkerPinner pinner({0, last}, *table);
  // Two threads pinned, one each; a third beyond the list is left alone.
  std::multiset<std::string> want = {std::to_string((*table)[0]),
                                     std::to_string((*table)[last]), AllowedCpus()};
  EXPECT_EQ(StartThreads(pinner, 3), want);

  // A value listed twice pins two workers to the same CPU.
  WorkerPinner twice({last, last}, *table);
  std::string cpu = std::to_string((*table)[last]);
  EXPECT_EQ(StartThreads(twice, 2), (std::multiset<std::string>{cpu, cpu}));
}

// A cgroup2 tree in a temporary directory: the group's own cpu.max and its
// parents' give the CPU limit; "max" and unreadable text give none.
TEST(WorkerCount, CgroupQuotaFromTheGroupUpToTheRoot) {
  namespace fs = std::filesystem;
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
  fs::path dir = fs::path(::testing::TempDir()) / ("atest-cgroup-" + std::to_string(getpid()));
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    write(dir / "mountinfo",
          "25 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
          "41 31 0:38 / " + mnt.string() + " rw,relatime shared:9 - cgroup2 cgroup2 rw\n");
    write(dir / "cgroup", c.self);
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
  EXPECT_EQ(DefaultWorkerCount(0, 0), 1u) << "never none";
}

}  // namespace
}  // namespace vorn::atest
