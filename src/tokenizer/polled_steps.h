// Loops over the entries of a list (matches, spans) whose single step costs a few nanoseconds:
// the check for an interruption runs between runs of steps, so that the steps themselves test
// nothing.
#pragma once

#include <algorithm>
#include <cstddef>

#include "common/interrupt.h"

namespace zir::tok {

// Steps run between two looks at the text position.
inline constexpr size_t kStepsPerPositionLook = 1024;

// Runs step(k) for k = 0 .. count-1. Before every run of kStepsPerPositionLook steps it hands
// position(k), the text position step k starts at (never decreasing), to a TextInterruptPoll,
// which asks the check once the steps have gone a stretch of text past its last question; a
// list of one run or less (every list of a short text) is not looked at. False when the check
// said stop.
template <class Position, class Step>
[[nodiscard, gnu::always_inline]] inline bool polled_steps(size_t count, Position&& position, Step&& step) {
  if (count <= kStepsPerPositionLook) {
    for (size_t k = 0; k < count; ++k) step(k);
    return true;
  }
  TextInterruptPoll poll;
  for (size_t k = 0; k < count;) {
    if (poll.should_stop_at(position(k))) return false;
    for (const size_t to = std::min(count, k + kStepsPerPositionLook); k < to; ++k) step(k);
  }
  return true;
}

}  // namespace zir::tok
