// Program entry: process set-up, the runtime, the start-up sequence and
// serving. Returns the process's exit status.
#pragma once

#include <optional>
#include <string_view>

namespace vorn::webterm {

inline constexpr const char* kWorkerThreadsEnv = "VORN_WORKER_THREADS";

// The CPUs that a cgroup v2 "cpu.max" text ("<quota> <period>" or "max
// <period>") allows, rounded up; nothing when it sets no limit.
std::optional<unsigned> CpuQuotaLimit(std::string_view cpu_max);

int web_term_main(int argc, const char* const* argv);

}  // namespace vorn::webterm
