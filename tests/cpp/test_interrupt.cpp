// The per-thread interruption check: absent, firing once and staying fired, nesting, sections
// that are not interrupted; and the background thread that frees what a stopped call prepared.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/background_release.h"
#include "common/interrupt.h"

namespace zir {
namespace {

int calls = 0;
bool stop_on_second_call() { return ++calls >= 2; }
bool never() { return false; }

TEST(Interrupt, CheckFiresOnceThenStaysFiredAndNestingRestoresTheOuterCheck) {
  EXPECT_FALSE(interruption_requested());  // nothing installed
  calls = 0;
  {
    ScopedInterruptCheck outer(stop_on_second_call);
    {
      ScopedInterruptCheck inner(never);
      EXPECT_FALSE(interruption_requested());
      EXPECT_EQ(calls, 0);
    }
    EXPECT_FALSE(interruption_requested());
    EXPECT_TRUE(interruption_requested());
    EXPECT_TRUE(interruption_requested());  // sticky: the check is not asked again
    EXPECT_EQ(calls, 2);
    bool other_thread = true;
    std::thread([&] { other_thread = interruption_requested(); }).join();
    EXPECT_FALSE(other_thread);  // a check belongs to the thread that installed it
  }
  EXPECT_FALSE(interruption_requested());
}

bool always() { return true; }

TEST(Interrupt, UninterruptedSectionHidesTheCheckUntilItIsLeft) {
  ScopedInterruptCheck check(always);
  {
    UninterruptedSection section;
    EXPECT_FALSE(interruption_requested());
  }
  EXPECT_TRUE(interruption_requested());
}

// Records where and whether it was destroyed.
struct Watched {
  std::atomic<bool>* destroyed = nullptr;
  std::thread::id* on = nullptr;
  Watched(std::atomic<bool>* d, std::thread::id* t) : destroyed(d), on(t) {}
  Watched(Watched&& other) noexcept : destroyed(other.destroyed), on(other.on) { other.destroyed = nullptr; }
  ~Watched() {
    if (destroyed == nullptr) return;
    *on = std::this_thread::get_id();
    destroyed->store(true);
  }
};

bool wait_for(const std::atomic<bool>& flag) {
  for (int i = 0; i < 5000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag.load();
}

TEST(BackgroundRelease, DestroysTheValueOnAnotherThread) {
  for (int round = 0; round < 2; ++round) {  // the thread serves every hand-off, not only the first
    std::atomic<bool> destroyed{false};
    std::thread::id on;
    release_in_background(Watched(&destroyed, &on));
    ASSERT_TRUE(wait_for(destroyed));
    EXPECT_NE(on, std::this_thread::get_id());
  }
}

TEST(BackgroundRelease, ForkedChildStillReleases) {
  std::atomic<bool> warm{false};
  std::thread::id on;
  release_in_background(Watched(&warm, &on));  // the parent's thread is running
  ASSERT_TRUE(wait_for(warm));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<bool> destroyed{false};
    std::thread::id child_on;
    release_in_background(Watched(&destroyed, &child_on));
    _exit(wait_for(destroyed) && child_on != std::this_thread::get_id() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zir
