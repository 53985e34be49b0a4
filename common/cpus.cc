/*
 * Derives a worker count from what the kernel lets this process use. AvailableCpus counts the
 * affinity mask, asks CgroupCpuLimit for a cgroup v2 quota, falls back to the v1 files, and lets
 * DefaultWorkerCount take the smaller figure. Both quota sources end in QuotaCpus, which sees the
 * same two-field text either way. A file that cannot be read becomes empty text and so counts as
 * no limit; nothing here reports an error.
 */
#include "common/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/file.h"

namespace vorn {
namespace {

// The text of a /proc or /sys file; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  return text.ok() ? std::move(text).value() : std::string();
}

// The views point into the caller's text, which must outlive them. Runs of spaces yield no empty
// fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    size_t end = line.find(' ');
    out.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

}  // namespace

std::optional<size_t> QuotaCpus(std::string_view cpu_max) {
  auto f = Fields(cpu_max.substr(0, cpu_max.find('\n')));
  if (f.size() != 2) return std::nullopt;
  uint64_t quota = 0, period = 0;
  // The whole field must be digits: parsing into an unsigned type rejects "max" as well as v1's
  // "-1" for no limit.
  auto number = [](std::string_view s, uint64_t& v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size();
  };
  if (!number(f[0], quota) || !number(f[1], period) || quota == 0 || period == 0)
    return std::nullopt;
  return static_cast<size_t>(std::max<uint64_t>(1, quota / period + (quota % period != 0)));
}

std::optional<size_t> CgroupCpuLimit(const std::string& mountinfo, const std::string& cgroup) {
  // The cgroup2 mount: "<id> <parent> <dev> <root> <mount point> ... - cgroup2 ...".
  std::string mount_root, mount_point;
  std::string info = ReadSmallFile(mountinfo);
  for (std::string_view line : Lines(info)) {
    auto f = Fields(line);
    // A varying number of optional fields precedes the dash, so the filesystem type is found from
    // there and not by a fixed index.
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() >= 5 && dash != f.end() && dash + 1 != f.end() && dash[1] == "cgroup2") {
      mount_root = f[3];
      mount_point = f[4];
      break;
    }
  }
  if (mount_point.empty()) return std::nullopt;
  // The unified hierarchy's line: "0::/path/of/the/group".
  std::string group;
  std::string self = ReadSmallFile(cgroup);
  for (std::string_view line : Lines(self))
    if (line.starts_with("0::")) group = line.substr(3);
  if (group.empty() || group[0] != '/') return std::nullopt;
  if (mount_root != "/" && group.starts_with(mount_root)) group.erase(0, mount_root.size());

  // The root is written as empty, which is also the value that ends the walk below.
  if (group == "/") group.clear();

  std::optional<size_t> limit;
  // For "/a/b" this reads the cpu.max of /a/b, then of /a, then of the mount point itself. A level
  // without a limit leaves the result alone; limits of 6 and 2 give 2.
  for (;;) {
    if (auto cpus = QuotaCpus(ReadSmallFile(mount_point + group + "/cpu.max")))
      limit = limit ? std::min(*limit, *cpus) : *cpus;
    if (group.empty()) break;
    group.erase(group.rfind('/'));
  }
  return limit;
}

size_t DefaultWorkerCount(size_t affinity_cpus, std::optional<size_t> quota_cpus) {
  size_t n = std::max<size_t>(1, affinity_cpus);
  if (quota_cpus) n = std::min(n, std::max<size_t>(1, *quota_cpus));
  return n;
}

size_t AvailableCpus() {
  cpu_set_t set;
  // Used only if the affinity call fails, and it may be 0; DefaultWorkerCount raises that to 1.
  size_t affinity = std::thread::hardware_concurrency();
  if (::sched_getaffinity(0, sizeof set, &set) == 0) affinity = static_cast<size_t>(CPU_COUNT(&set));
  auto quota = CgroupCpuLimit();
  if (!quota) {
    // cgroup v1: the cpu controller's quota, where it is mounted.
    std::string q = ReadSmallFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::string p = ReadSmallFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    quota = QuotaCpus(q.substr(0, q.find('\n')) + " " + p.substr(0, p.find('\n')));
  }
  return DefaultWorkerCount(affinity, quota);
}

}  // namespace vorn
