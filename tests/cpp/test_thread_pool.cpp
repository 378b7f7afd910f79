// Sizing of the process-wide pool (ZIR_NUM_THREADS, CPU count, cgroup quota) and the pool's
// behaviour: the size it reports is the parallelism it reaches, and parallel_for visits every
// index once. Pool cases run in forked children: the pool is sized once per process, and a
// process that already runs pool threads must not fork.
#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_pool.h"

namespace zir {
namespace {

struct SizeCase {
  const char* label;
  const char* env;  // ZIR_NUM_THREADS, or nullptr when unset
  size_t cpus;
  std::optional<double> cgroup;
  size_t expected;
  bool warns = false;  // the value of the variable is not used as given
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.label; }

class ResolvePoolSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ResolvePoolSize, FollowsTheVariableElseCpusUnderTheQuota) {
  const auto& c = GetParam();
  const PoolSizing sizing = resolve_pool_size(c.env, c.cpus, c.cgroup);
  EXPECT_EQ(sizing.threads, c.expected);
  EXPECT_EQ(!sizing.warning.empty(), c.warns) << sizing.warning;
  if (c.warns) {
    EXPECT_NE(sizing.warning.find(std::string("ZIR_NUM_THREADS=") + c.env), std::string::npos) << sizing.warning;
    EXPECT_NE(sizing.warning.find(std::to_string(c.expected) + " threads"), std::string::npos) << sizing.warning;
    EXPECT_EQ(sizing.warning.find('\n'), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvePoolSize,
    ::testing::Values(
        // The variable, when it is a positive integer, wins over CPUs and quota alike.
        SizeCase{"env_sets_size", "3", 8, std::nullopt, 3},
        SizeCase{"env_above_cpu_count", "16", 4, std::nullopt, 16},
        SizeCase{"env_at_the_cap", "32", 8, std::nullopt, 32},
        SizeCase{"env_cap_follows_the_quota", "100", 8, 2.0, 8, true},
        SizeCase{"env_beats_quota", "6", 8, 2.0, 6},
        SizeCase{"env_surrounding_blanks", " 5 ", 8, std::nullopt, 5},
        SizeCase{"env_plus_sign", "+2", 8, std::nullopt, 2},
        SizeCase{"env_capped", "100000", 8, std::nullopt, 32, true},
        // Anything else falls back to the CPU count under the quota.
        SizeCase{"env_unset", nullptr, 8, std::nullopt, 8},
        SizeCase{"env_empty", "", 8, std::nullopt, 8},
        SizeCase{"env_zero", "0", 8, std::nullopt, 8, true},
        SizeCase{"env_negative", "-4", 8, std::nullopt, 8, true},
        SizeCase{"env_not_a_number", "four", 8, std::nullopt, 8, true},
        SizeCase{"env_trailing_garbage", "4x", 8, std::nullopt, 8, true},
        SizeCase{"env_fraction", "2.5", 8, std::nullopt, 8, true},
        // A whole number too large for any integer type is too large, not malformed: capped.
        SizeCase{"env_beyond_integer_range", "99999999999999999999999", 8, std::nullopt, 32, true},
        SizeCase{"env_negative_beyond_integer_range", "-99999999999999999999999", 8, std::nullopt, 8, true},
        SizeCase{"no_cpus_reported", nullptr, 0, std::nullopt, 1},
        SizeCase{"quota_limits", nullptr, 8, 2.0, 2},
        SizeCase{"fractional_quota_rounds_up", nullptr, 8, 2.5, 3},
        SizeCase{"quota_below_one_cpu", nullptr, 8, 0.25, 1},
        SizeCase{"quota_above_cpus", nullptr, 4, 16.0, 4},
        SizeCase{"quota_zero_ignored", nullptr, 4, 0.0, 4},
        SizeCase{"quota_negative_ignored", nullptr, 4, -1.0, 4},
        SizeCase{"quota_nan_ignored", nullptr, 4, std::nan(""), 4}),
    [](const auto& info) { return std::string(info.param.label); });

// Runs body in a child with ZIR_NUM_THREADS set (or unset); the child's exit code is the result.
int run_child(const char* num_threads, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (num_threads) {
      setenv("ZIR_NUM_THREADS", num_threads, 1);
    } else {
      unsetenv("ZIR_NUM_THREADS");
    }
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Highest number of pool tasks seen running at once. Each task waits (up to a generous limit)
// for `want` tasks to be running together, so the answer does not depend on scheduling luck.
int peak_concurrency(int want) {
  std::atomic<int> running{0}, peak{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  parallel_for(static_cast<size_t>(want) * 2, [&](size_t) {
    int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    while (peak.load() < want && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    --running;
  });
  return peak.load();
}

// The room rule behind the README's figures: stacks alone below 64 MiB of headroom, a malloc arena
// per thread from there on (so no worker at all between 64 and about 200 MiB), and the thread
// slots and the asked size as caps. A thread maps a 4 MiB stack, a guard page and 1 MiB of library
// data, as set_up counts it.
TEST(Pool, WorkersFitTheRoomTheLimitsLeave) {
  constexpr size_t kMiB = size_t{1} << 20;
  const size_t thread = 4 * kMiB + 4096 + kMiB;
  struct Case {
    size_t wanted;
    std::optional<size_t> headroom_mib, slots;
    size_t workers;
  };
  for (const Case& c : std::vector<Case>{
           {8, std::nullopt, std::nullopt, 7},  // no limit: every asked thread beside the caller
           {1, std::nullopt, std::nullopt, 0},
           {8, std::nullopt, 2, 2},             // the thread slots cap it
           {8, std::nullopt, 0, 0},
           {8, 12, std::nullopt, 0},            // below the set-up reserve and one thread
           {8, 14, std::nullopt, 1},
           {8, 40, std::nullopt, 6},            // (40 - 8) MiB of stacks
           {8, 63, std::nullopt, 7},
           {8, 40, 3, 3},
           {8, 64, std::nullopt, 0},            // one arena's room: a thread's arena may take the stacks'
           {8, 150, std::nullopt, 0},
           {8, 204, std::nullopt, 0},
           {8, 206, std::nullopt, 1},           // 8 + 5 + 3 x 64 MiB
           {8, 1024, std::nullopt, 7},
           {16, 1024, std::nullopt, 12},
       }) {
    PoolLimits limits;
    if (c.headroom_mib) limits.address_headroom = *c.headroom_mib * kMiB;
    limits.thread_bytes = thread;
    limits.thread_slots = c.slots;
    EXPECT_EQ(fit_pool_workers(c.wanted, limits), c.workers)
        << "wanted " << c.wanted << ", headroom " << (c.headroom_mib ? std::to_string(*c.headroom_mib) : "none")
        << " MiB, slots " << (c.slots ? std::to_string(*c.slots) : "none");
  }
}

TEST(Pool, SizeFromTheVariableIsTheParallelismReached) {
  // Two threads, and more threads than the machine has CPUs: both must be honoured.
  const int above_cpus = static_cast<int>(available_cpus()) + 2;
  for (int size : {2, above_cpus}) {
    const std::string text = std::to_string(size);
    int code = run_child(text.c_str(), [size] {
      if (pool_size() != static_cast<size_t>(size)) return 1;
      if (pool() == nullptr || pool()->max_concurrency() != size) return 2;
      return peak_concurrency(size) == size ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << "ZIR_NUM_THREADS=" << size << " (1: pool_size, 2: arena size, 3: parallelism reached)";
  }
}

TEST(Pool, WithoutTheVariableItUsesTheAvailableCpus) {
  int code = run_child(nullptr, [] { return pool_size() == available_cpus() ? 0 : 1; });
  EXPECT_EQ(code, 0);
  const auto quota = cgroup_cpu_quota();
  if (quota && std::isfinite(*quota)) {
    EXPECT_LE(available_cpus(), std::max<size_t>(1, static_cast<size_t>(std::ceil(*quota))));
  }
  EXPECT_GE(available_cpus(), 1u);
}

TEST(Pool, ParallelForVisitsEveryIndexOnce) {
  int code = run_child("4", [] {
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{1000}}) {
      std::vector<std::atomic<int>> hits(n);
      parallel_for(n, [&](size_t i) { hits[i]++; });
      for (size_t i = 0; i < n; ++i)
        if (hits[i].load() != 1) return 1;
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(Pool, ParallelForPassesExceptionsToTheCaller) {
  int code = run_child("4", [] {
    try {
      parallel_for(64, [](size_t i) {
        if (i == 37) throw std::runtime_error("task failed");
      });
    } catch (const std::runtime_error& e) {
      return std::string(e.what()) == "task failed" ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zir
