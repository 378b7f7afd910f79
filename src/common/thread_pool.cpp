// Pool sizing: ZIR_NUM_THREADS, else usable CPUs (affinity, then cgroup quota, rounded up).
#include "common/thread_pool.h"

#include "common/log.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include <tbb/global_control.h>

namespace zir {

PoolSizing resolve_pool_size(const char* env_value, size_t cpu_count, std::optional<double> cgroup_cpus) {
  size_t n = cpu_count == 0 ? 1 : cpu_count;
  // Only a finite quota below the CPU count limits the pool (a huge or infinite one cannot).
  if (cgroup_cpus && std::isfinite(*cgroup_cpus) && *cgroup_cpus > 0 && *cgroup_cpus < static_cast<double>(n)) {
    n = std::max<size_t>(1, static_cast<size_t>(std::ceil(*cgroup_cpus)));
  }
  if (env_value == nullptr || *env_value == '\0') return {n, {}};
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(env_value, &end, 10);
  while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
  const std::string shown = std::string("ZIR_NUM_THREADS=") + env_value;
  // A positive whole number beyond what strtoll holds is still a whole number, only too large:
  // it is capped like any other value above the cap.
  const bool too_large = errno == ERANGE && v == LLONG_MAX;
  if ((errno != 0 && !too_large) || end == nullptr || *end != '\0' || v <= 0) {
    return {n, shown + " ignored (not a positive whole number): the pool uses " + std::to_string(n) + " threads"};
  }
  const size_t cap = n * kMaxThreadsPerCpu;
  if (too_large || static_cast<unsigned long long>(v) > cap) {
    return {cap, shown + " capped at " + std::to_string(cap) + " threads (" + std::to_string(kMaxThreadsPerCpu) +
                     " per usable CPU)"};
  }
  return {static_cast<size_t>(v), {}};
}

namespace {
// The process's own cgroup v2 directory ("0::/some/path" in /proc/self/cgroup), or the root.
std::string cgroup_v2_dir() {
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("0::", 0) == 0) {
      std::string rel = line.substr(3);
      if (rel.find("..") != std::string::npos) break;
      return "/sys/fs/cgroup" + (rel == "/" ? std::string() : rel);
    }
  }
  return "/sys/fs/cgroup";
}
}  // namespace

std::optional<double> cgroup_cpu_quota() {
  // cgroup v2: "max 100000" or "<quota> <period>"; the process's own group first, then the root.
  for (const std::string& dir : {cgroup_v2_dir(), std::string("/sys/fs/cgroup")}) {
    std::ifstream f(dir + "/cpu.max");
    std::string quota, period;
    if (f >> quota >> period) {
      if (quota == "max") return std::nullopt;
      try {
        double q = std::stod(quota), p = std::stod(period);
        if (q > 0 && p > 0) return q / p;
      } catch (...) {
      }
      return std::nullopt;
    }
  }
  // cgroup v1
  std::ifstream fq("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  std::ifstream fp("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  long long q = 0, p = 0;
  if ((fq >> q) && (fp >> p) && q > 0 && p > 0) return static_cast<double>(q) / static_cast<double>(p);
  return std::nullopt;
}

size_t available_cpus() {
  size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  return resolve_pool_size(nullptr, n, cgroup_cpu_quota()).threads;
}

size_t pool_size() {
  static const size_t size = [] {
    const PoolSizing sizing = resolve_pool_size(std::getenv("ZIR_NUM_THREADS"), available_cpus(), std::nullopt);
    if (!sizing.warning.empty()) log_line(sizing.warning);
    return sizing.threads;
  }();
  return size;
}

tbb::task_arena& pool() {
  // TBB caps its workers at the CPU count by default; ZIR_NUM_THREADS may ask for more. Built in
  // static storage and never destroyed, so no TBB teardown runs from static destructors at exit,
  // and no heap block is left for a leak checker to report.
  alignas(tbb::global_control) static unsigned char parallelism_storage[sizeof(tbb::global_control)];
  static const auto* parallelism = ::new (static_cast<void*>(parallelism_storage))
      tbb::global_control(tbb::global_control::max_allowed_parallelism, pool_size());
  (void)parallelism;
  static tbb::task_arena arena(static_cast<int>(pool_size()));
  return arena;
}

}  // namespace zir
