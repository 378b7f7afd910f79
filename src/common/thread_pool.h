// The one process-wide data-parallel pool (oneTBB). Its size is ZIR_NUM_THREADS when that is a
// positive integer (at most kMaxThreadsPerCpu per usable CPU), else the CPU count limited by the
// affinity mask and the cgroup CPU quota. A value that is not used as given is reported by one
// line on standard error when the pool is first sized.
// All parallel work of the system (candidate scoring, matrix products) runs inside it, so the
// process never has two pools competing for cores.
// The pool starts no more threads than the address-space limit (RLIMIT_AS) and the thread limits
// (RLIMIT_NPROC, the cgroup pids limit) leave room for when it is set up: the library starts its
// threads from other threads, where a failed start ends the process. While it cannot be set up
// (no room for a second thread, or the set-up failed), parallel_for runs on the calling thread
// alone and the next call tries again.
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

// What limits the threads the pool may start.
struct PoolLimits {
  std::optional<size_t> address_headroom;  // bytes the process may still map (nothing: unlimited)
  size_t thread_bytes = 0;                 // what a started thread maps: stack, guard page, library data
  std::optional<size_t> thread_slots;      // how many more threads may start (nothing: unlimited)
};

// Threads the pool may start beyond the calling one: `wanted` - 1, fewer when the limits leave
// no room for them (pure; for tests). Under an address-space limit it also counts the glibc malloc
// arena a thread makes at its first allocation where there is room for one (64 MiB, reserved
// through a 128 MiB mapping): the pool threads make theirs while starting further threads.
size_t fit_pool_workers(size_t wanted, const PoolLimits& limits);

// The process-wide arena, set up on first use with its threads started; nullptr while it cannot
// be set up (no room for a second thread, or the library failed). A later call tries again once
// the address-space or thread limit changed or a second has passed. Once set up it is kept for
// the life of the process.
tbb::task_arena* pool();
// The size the pool is asked for (ZIR_NUM_THREADS or the usable CPUs); the arena has fewer
// threads when the limits above left no room for them.
size_t pool_size();

// Runs body(i) for i in [0, n) on the pool, or on the calling thread alone when there is no
// pool. body must not throw across threads unchecked: exceptions are propagated to the caller by
// TBB.
template <class F>
void parallel_for(size_t n, F&& body);

}  // namespace zir

#include <tbb/parallel_for.h>

namespace zir {
template <class F>
void parallel_for(size_t n, F&& body) {
  if (n == 0) return;
  tbb::task_arena* arena = n == 1 ? nullptr : pool();
  if (arena == nullptr) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  arena->execute([&] {
    tbb::parallel_for(size_t{0}, n, [&](size_t i) { body(i); });
  });
}
}  // namespace zir
