// How many CPUs this process may use: its affinity mask, bounded by a
// cgroup CPU quota. Runtimes size their worker pools by it. Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// The CPUs a "<quota> <period>" text (cgroup v2 cpu.max, or v1's quota and
// period) allows, rounded up: "150000 100000" gives 2; "max 100000", a
// negative quota and anything unreadable give nothing.
std::optional<size_t> QuotaCpus(std::string_view cpu_max);

// CPUs left by a cgroup v2 "cpu.max" quota: the smallest limit from the
// process's group up to the hierarchy's root, read through the cgroup2
// mount named in `mountinfo`. Nothing when no level sets a limit or no
// cgroup2 hierarchy is mounted.
std::optional<size_t> CgroupCpuLimit(const std::string& mountinfo = "/proc/self/mountinfo",
                                     const std::string& cgroup = "/proc/self/cgroup");

// One per CPU the process may run on, no more than its quota allows, at
// least one.
size_t DefaultWorkerCount(size_t affinity_cpus, std::optional<size_t> quota_cpus);

// DefaultWorkerCount for this process: affinity mask and cgroup quota (v2,
// else the v1 cpu controller's).
size_t AvailableCpus();

}  // namespace vorn
