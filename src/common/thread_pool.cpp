// Pool sizing: ZIR_NUM_THREADS, else usable CPUs (affinity, then cgroup quota, rounded up); the
// pool's set-up under the address-space and thread limits.
#include "common/thread_pool.h"

#include "common/log.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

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
// The process's own cgroup directory for `controller` (its "N:controller,...:/path" line of
// /proc/self/cgroup, under /sys/fs/cgroup/<controller>), or for the cgroup v2 hierarchy when
// controller is empty ("0::/path", under /sys/fs/cgroup); nothing when there is no such line.
std::optional<std::string> cgroup_dir(const std::string& controller) {
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  while (std::getline(f, line)) {
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string list = "," + line.substr(a + 1, b - a - 1) + ",";
    if (controller.empty() ? list != ",," : list.find("," + controller + ",") == std::string::npos) continue;
    const std::string rel = line.substr(b + 1);
    if (rel.find("..") != std::string::npos) return std::nullopt;
    const std::string root = controller.empty() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/" + controller;
    return root + (rel == "/" ? std::string() : rel);
  }
  return std::nullopt;
}

// The process's own cgroup v2 directory, or the root.
std::string cgroup_v2_dir() { return cgroup_dir("").value_or("/sys/fs/cgroup"); }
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

namespace {

// Stack of each pool thread. The library's own default on 64-bit systems, set explicitly so that
// the room a thread needs is known.
constexpr size_t kThreadStackBytes = size_t{4} << 20;
// Beyond its stack and guard page, what the library maps for each thread it starts (its
// per-thread data and allocator heap), with room to spare.
constexpr size_t kThreadExtraBytes = size_t{1} << 20;
// Kept free at set-up for the library's own first allocations (its scheduler and the arena).
constexpr size_t kSetUpReserveBytes = size_t{8} << 20;
// A glibc malloc arena's reservation, and the mapping it is cut from (one more arena's worth).
constexpr size_t kMallocArenaBytes = size_t{64} << 20;
// How long set-up waits for the started threads to join the arena.
constexpr auto kStartWait = std::chrono::seconds(1);
// After a set-up that found no room for a second thread or failed, the next one is tried when a
// limit changed or after this long; calls meanwhile run on the calling thread alone.
constexpr auto kRetryInterval = std::chrono::seconds(1);

size_t page_bytes() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

std::optional<size_t> soft_limit(int resource) {
  rlimit lim{};
  if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<size_t>(lim.rlim_cur);
}

// Bytes the process may still map under RLIMIT_AS (its size is what the limit is checked
// against); nothing when unlimited, none when the size cannot be read.
std::optional<size_t> address_space_headroom() {
  const auto limit = soft_limit(RLIMIT_AS);
  if (!limit) return std::nullopt;
  std::ifstream f("/proc/self/statm");
  size_t pages = 0;
  if (!(f >> pages)) return 0;
  const size_t size = pages * page_bytes();
  return *limit > size ? *limit - size : 0;
}

// A "Key:\tvalue ..." line of a /proc status file, first number of the value.
std::optional<long long> status_field(const std::string& path, const std::string& key) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) {
      try {
        return std::stoll(line.substr(key.size()));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// Whether RLIMIT_NPROC holds for this process: the kernel exempts the root user and a process
// with CAP_SYS_ADMIN or CAP_SYS_RESOURCE.
bool nproc_limit_applies() {
  if (getuid() == 0) return false;
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      unsigned long long caps = 0;
      try {
        caps = std::stoull(line.substr(7), nullptr, 16);
      } catch (...) {
      }
      constexpr unsigned kCapSysAdmin = 21, kCapSysResource = 24;
      return (caps & ((1ull << kCapSysAdmin) | (1ull << kCapSysResource))) == 0;
    }
  }
  return true;
}

// Threads this user runs now (RLIMIT_NPROC counts every thread of the real user), as far as
// /proc shows them; at most `enough`, the threads of all users, when those are fewer.
size_t user_thread_count(size_t enough) {
  // The fourth field of /proc/loadavg, "running/all", counts the threads of every user.
  std::ifstream loadavg("/proc/loadavg");
  std::string skip, tasks;
  if (loadavg >> skip >> skip >> skip >> tasks) {
    try {
      const size_t all = std::stoull(tasks.substr(tasks.find('/') + 1));
      if (all <= enough) return all;
    } catch (...) {
    }
  }
  const auto uid = static_cast<long long>(getuid());
  size_t count = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return 1;
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string status = std::string("/proc/") + entry->d_name + "/status";
    if (status_field(status, "Uid:") != uid) continue;
    count += static_cast<size_t>(std::max(0LL, status_field(status, "Threads:").value_or(0)));
  }
  return std::max<size_t>(count, 1);
}

// How many more threads the process may start under RLIMIT_NPROC and the pids limits of its
// cgroup and the cgroup's ancestors; nothing when no such limit holds.
std::optional<size_t> thread_slots() {
  std::optional<size_t> slots;
  auto limit_to = [&](size_t n) { slots = std::min(slots.value_or(n), n); };
  if (const auto nproc = soft_limit(RLIMIT_NPROC); nproc && nproc_limit_applies()) {
    // Reading every process's status is only needed when the limit is near the threads running.
    const size_t used = user_thread_count(*nproc > pool_size() ? *nproc - pool_size() : 0);
    limit_to(*nproc > used ? *nproc - used : 0);
  }
  for (const std::string controller : {"", "pids"}) {
    const auto leaf = cgroup_dir(controller);
    if (!leaf) continue;
    const std::string root = controller.empty() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/pids";
    for (std::string dir = *leaf; dir.size() >= root.size(); dir = dir.substr(0, dir.rfind('/'))) {
      std::ifstream fm(dir + "/pids.max"), fc(dir + "/pids.current");
      std::string max;
      long long current = 0;
      if ((fm >> max) && max != "max" && (fc >> current)) {
        try {
          const long long m = std::stoll(max);
          limit_to(m > current ? static_cast<size_t>(m - current) : 0);
        } catch (...) {
        }
      }
      if (dir.size() == root.size()) break;
    }
  }
  return slots;
}

}  // namespace

size_t fit_pool_workers(size_t wanted, const PoolLimits& limits) {
  size_t workers = wanted > 1 ? wanted - 1 : 0;
  if (limits.thread_slots) workers = std::min(workers, *limits.thread_slots);
  if (!limits.address_headroom) return workers;
  const size_t headroom = *limits.address_headroom;
  if (headroom < kSetUpReserveBytes + limits.thread_bytes) return 0;
  // Below one arena's reservation no thread can make an arena: only the stacks count.
  if (headroom < kMallocArenaBytes) return std::min(workers, (headroom - kSetUpReserveBytes) / limits.thread_bytes);
  // Else a thread's arena may take the room of the stacks still to start (glibc falls back to an
  // existing arena only where there is no room): the stacks must fit beside an arena for every
  // thread that starts, one more for a thread of the process that is not the pool's, and the
  // larger mapping the last of them is cut from.
  for (; workers > 0; --workers) {
    const size_t need = kSetUpReserveBytes + workers * limits.thread_bytes + (workers + 2) * kMallocArenaBytes;
    if (need <= headroom) break;
  }
  return workers;
}

size_t pool_size() {
  static const size_t size = [] {
    const PoolSizing sizing = resolve_pool_size(std::getenv("ZIR_NUM_THREADS"), available_cpus(), std::nullopt);
    if (!sizing.warning.empty()) log_line(sizing.warning);
    return sizing.threads;
  }();
  return size;
}

namespace {

// The pool's controls and arena. Built in static storage and never destroyed, so no TBB teardown
// runs from static destructors at exit, and no heap block is left for a leak checker to report.
// Every member is touched under `mutex` only, but `ready`, which pool() reads without it.
struct PoolState {
  std::mutex mutex;
  std::atomic<tbb::task_arena*> ready{nullptr};
  alignas(tbb::global_control) unsigned char stack_storage[sizeof(tbb::global_control)];
  bool stack_set = false;
  // The library caps its threads at the CPU count by default; ZIR_NUM_THREADS may ask for more,
  // and the limits for fewer. Two places, so that a new cap is in force before the old one goes.
  alignas(tbb::global_control) unsigned char cap_storage[2][sizeof(tbb::global_control)];
  int cap_in = -1;  // which place holds the cap in force, -1 for none
  size_t cap = 0;
  alignas(tbb::task_arena) unsigned char arena_storage[sizeof(tbb::task_arena)];
  // The last set-up that left no pool: when, and the limits it saw.
  bool tried = false;
  std::chrono::steady_clock::time_point tried_at;
  std::optional<size_t> tried_as, tried_nproc;
};

PoolState& state() {
  alignas(PoolState) static unsigned char storage[sizeof(PoolState)];
  static PoolState* s = ::new (static_cast<void*>(storage)) PoolState();
  return *s;
}

// Caps the library's threads at `threads` (the calling one included).
void set_thread_cap(PoolState& s, size_t threads) {
  if (s.cap_in >= 0 && s.cap == threads) return;
  const int next = s.cap_in == 0 ? 1 : 0;
  ::new (static_cast<void*>(s.cap_storage[next]))
      tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
  if (s.cap_in >= 0) std::launder(reinterpret_cast<tbb::global_control*>(s.cap_storage[s.cap_in]))->~global_control();
  s.cap_in = next;
  s.cap = threads;
}

// Has every thread of the arena run one task at once, or waited kStartWait: the library starts
// its threads when work arrives, and each may start further ones, so they are started here, while
// the room they were counted against is still free.
void start_threads(tbb::task_arena& arena, int threads) {
  std::atomic<int> joined{0};
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  arena.execute([&] {
    tbb::parallel_for(
        0, threads, 1,
        [&](int) {
          ++joined;
          while (joined.load() < threads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        },
        tbb::simple_partitioner());
  });
}

// One set-up try, under s.mutex: the arena, or nullptr when there is no room for a second thread.
// Throws when the library cannot set up; nothing is kept then but the controls.
tbb::task_arena* set_up(PoolState& s) {
  if (!s.stack_set) {
    ::new (static_cast<void*>(s.stack_storage))
        tbb::global_control(tbb::global_control::thread_stack_size, kThreadStackBytes);
    s.stack_set = true;
  }
  // Another control in the process may ask for a larger stack: the largest is used.
  const size_t stack = std::max(kThreadStackBytes,
                                tbb::global_control::active_value(tbb::global_control::thread_stack_size));
  const size_t page = page_bytes();
  PoolLimits limits;
  limits.address_headroom = address_space_headroom();
  limits.thread_bytes = (stack + page - 1) / page * page + page + kThreadExtraBytes;
  limits.thread_slots = thread_slots();
  const size_t workers = fit_pool_workers(pool_size(), limits);
  if (workers == 0) return nullptr;
  const size_t threads = workers + 1;
  set_thread_cap(s, threads);
  // A fresh arena each try: one whose initialisation threw can never be initialised again.
  auto* arena = ::new (static_cast<void*>(s.arena_storage)) tbb::task_arena(static_cast<int>(threads));
  // Another control in the process may cap the threads lower: no more than that can join.
  const size_t joining =
      std::min(threads, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  try {
    arena->initialize();
    start_threads(*arena, static_cast<int>(joining));
  } catch (...) {
    arena->~task_arena();  // ends the library's arena if it was made; nothing otherwise
    throw;
  }
  return arena;
}

}  // namespace

tbb::task_arena* pool() {
  PoolState& s = state();
  if (tbb::task_arena* arena = s.ready.load(std::memory_order_acquire)) return arena;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (tbb::task_arena* arena = s.ready.load(std::memory_order_relaxed)) return arena;
  const auto now = std::chrono::steady_clock::now();
  const auto as = soft_limit(RLIMIT_AS), nproc = soft_limit(RLIMIT_NPROC);
  if (s.tried && now - s.tried_at < kRetryInterval && as == s.tried_as && nproc == s.tried_nproc) return nullptr;
  tbb::task_arena* arena = nullptr;
  try {
    arena = set_up(s);
  } catch (...) {
    // The library could not set up (out of memory or threads): the calling thread works alone.
  }
  if (arena == nullptr) {
    s.tried = true;
    s.tried_at = now;
    s.tried_as = as;
    s.tried_nproc = nproc;
    return nullptr;
  }
  s.ready.store(arena, std::memory_order_release);
  return arena;
}

}  // namespace zir
