// The one process-wide data-parallel pool (oneTBB). Its size is ZIR_NUM_THREADS when that is a
// positive integer (at most kMaxThreadsPerCpu per usable CPU), else the CPU count limited by the
// affinity mask and the cgroup CPU quota. A value that is not used as given is reported by one
// line on standard error when the pool is first sized.
// All parallel work of the system (candidate scoring, matrix products) runs inside it, so the
// process never has two pools competing for cores.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <tbb/task_arena.h>

namespace zir {

// ZIR_NUM_THREADS may ask for more threads than CPUs (tests, waiting-heavy work), but not for
// thousands: beyond this many per usable CPU the pool is capped.
inline constexpr size_t kMaxThreadsPerCpu = 4;

struct PoolSizing {
  size_t threads = 1;
  std::string warning;  // one line when ZIR_NUM_THREADS is set but not used as given, else empty
};

// Size the pool would get from this environment and machine (pure; for tests).
PoolSizing resolve_pool_size(const char* env_value, size_t cpu_count, std::optional<double> cgroup_cpus);

// CPUs usable by this process: affinity mask count, limited by the cgroup quota.
size_t available_cpus();

// The cgroup CPU quota in CPUs (cgroup v2 cpu.max or v1 cfs quota), or nothing when unlimited.
std::optional<double> cgroup_cpu_quota();

// The process-wide arena, created on first use.
tbb::task_arena& pool();
size_t pool_size();

// Runs body(i) for i in [0, n) on the pool. body must not throw across threads unchecked:
// exceptions are propagated to the caller by TBB.
template <class F>
void parallel_for(size_t n, F&& body);

}  // namespace zir

#include <tbb/parallel_for.h>

namespace zir {
template <class F>
void parallel_for(size_t n, F&& body) {
  if (n == 0) return;
  if (n == 1) {
    body(size_t{0});
    return;
  }
  pool().execute([&] {
    tbb::parallel_for(size_t{0}, n, [&](size_t i) { body(i); });
  });
}
}  // namespace zir
