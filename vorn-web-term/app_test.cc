/*
 * Checks how a CPU quota text becomes a CPU limit, or none when it is unlimited or malformed.
 */
#include "vorn-web-term/app.h"

#include <gtest/gtest.h>

namespace vorn::webterm {
namespace {

TEST(WorkerThreads, CgroupQuota) {
  // The quota is divided by its period and rounded up: 150000 / 100000 gives 2.
  static const struct {
    const char* cpu_max;
    std::optional<unsigned> want;
  } cases[] = {
      {"max 100000", std::nullopt}, {"200000 100000", 2u}, {"150000 100000", 2u},
      {"50000 100000", 1u},         {"100000 100000", 1u}, {"", std::nullopt},
      {"-1 100000", std::nullopt},  {"100000 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CpuQuotaLimit(c.cpu_max), c.want) << c.cpu_max;
}

}  // namespace
}  // namespace vorn::webterm
