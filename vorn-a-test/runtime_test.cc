#include "vorn-a-test/runtime.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace vorn::atest {
namespace {

// Listed values are positions in the CPU table, not CPU numbers; the
// first value past the table, in command-line order, is the one named.
TEST(CheckCpuList, PositionsInTheTable) {
  static const struct {
    std::vector<size_t> list;
    std::vector<size_t> table;
    std::vector<size_t> sorted;
    std::optional<size_t> first;  // nothing: refused
    const char* error;
  } cases[] = {
      {{}, {0, 1, 2, 3}, {}, 0, ""},
      {{}, {2, 5}, {}, 2, ""},
      {{3, 0, 1}, {0, 1, 2, 3}, {0, 1, 3}, 0, ""},
      {{1}, {4, 6}, {1}, 6, ""},
      {{1, 1}, {4, 6}, {1, 1}, 6, ""},
      {{2}, {4, 6}, {2}, std::nullopt, "Bad CPU Id 2"},
      {{0, 9, 7}, {0, 1, 2, 3}, {0, 9, 7}, std::nullopt, "Bad CPU Id 9"},
  };
  for (const auto& c : cases) {
    std::vector<size_t> list = c.list;
    Result<size_t> first = CheckCpuList(list, c.table);
    std::string label =
        ::testing::PrintToString(c.list) + " in " + ::testing::PrintToString(c.table);
    if (c.first) {
      ASSERT_TRUE(first.ok()) << label << ": " << first.error();
      EXPECT_EQ(*first, *c.first) << label;
      EXPECT_EQ(list, c.sorted) << label;
    } else {
      ASSERT_FALSE(first.ok()) << label;
      EXPECT_EQ(first.error(), c.error) << label;
    }
  }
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

}  // namespace
}  // namespace vorn::atest
