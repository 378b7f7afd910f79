// Growth of the pipeline's lists and texts in stretches. A whole book makes them hundreds of
// megabytes long, and growing one moves all of it at once, longer than an interruption may
// wait; so the passes over a text make room here before they append: a full list or text
// doubles as an append would, but its contents move over in stretches, with a question to the
// interruption check between them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "common/interrupt.h"

namespace zir::tok {

// Entries (bytes, for a text) moved to the larger list between two questions to the check.
inline constexpr size_t kEntriesMovedPerInterruptPoll = size_t{1} << 16;
// The least capacity a list or text grows to, so that short ones grow in few steps.
inline constexpr size_t kFirstCapacity = 16;

// Moves c into a container of at least twice its capacity and room for `extra` more entries.
// False when the check said stop: c then keeps what was not moved yet (all of it, for entries
// that are copied rather than moved), and its owner is dropped with the interrupted error.
template <class Container>
bool grow_in_stretches(Container& c, size_t extra) {
  Container grown;
  grown.reserve(std::max({c.size() + extra, 2 * c.capacity(), kFirstCapacity}));
  for (size_t from = 0; from < c.size(); from += kEntriesMovedPerInterruptPoll) {
    if (from > 0 && interruption_requested()) return false;
    const size_t to = std::min(c.size(), from + kEntriesMovedPerInterruptPoll);
    grown.insert(grown.end(), std::make_move_iterator(c.begin() + std::ptrdiff_t(from)),
                 std::make_move_iterator(c.begin() + std::ptrdiff_t(to)));
  }
  c.swap(grown);
  return true;
}

// Room for `extra` more entries of a std::vector or bytes of a std::string; false when the
// interruption check said stop while it grew.
template <class Container>
[[nodiscard]] bool make_room(Container& c, size_t extra = 1) {
  return c.capacity() - c.size() >= extra || grow_in_stretches(c, extra);
}

}  // namespace zir::tok
