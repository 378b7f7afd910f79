// The per-thread interruption check: absent, firing once and staying fired, nesting.
#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace zir
