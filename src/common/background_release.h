// Freeing large values off the calling thread. A value built of millions of small allocations
// (a batch's word lists, the word tables prepared for it) takes a large share of the time it took
// to build just to free; where a call must answer promptly (a stopped batch, the return after a
// batch was stored), it hands such a value to one background thread that destroys it instead.
// The thread starts at the first hand-off, never at import, and lives until the process ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace zir {

// What is worth a hand-off: a value that owns at least kItemsFreedInBackground allocations of its
// own (strings, lists, table entries or nodes), or blocks of at least kBytesFreedInBackground in
// all (lists of plain numbers, long texts, bucket tables: their pages go back to the system one by
// one). Below that, freeing the value where it is costs less than the hand-off (two allocations, a
// lock and waking the thread), which would then be most of the time of a call on a small value.
inline constexpr size_t kItemsFreedInBackground = 4096;
inline constexpr size_t kBytesFreedInBackground = size_t{1} << 20;

constexpr bool worth_releasing_in_background(size_t owned_items, size_t block_bytes = 0) noexcept {
  return owned_items >= kItemsFreedInBackground || block_bytes >= kBytesFreedInBackground;
}

// Queues `destroy` to run on the background thread. Runs it on the calling thread instead when
// the thread cannot be started or the queue cannot take it (memory exhausted).
void run_in_background(std::function<void()> destroy) noexcept;

// Takes `value` and destroys it on the background thread. The value must own nothing that needs
// a lock of the caller's (Python objects): plain C++ data only. It runs in undo paths, while a
// failed allocation unwinds: whatever the hand-off allocates is made inside the try, and when
// that fails the value is destroyed on the calling thread, as without a hand-off.
template <class T>
void release_in_background(T&& value) noexcept {
  using V = std::remove_cvref_t<T>;
  std::function<void()> destroy;
  try {
    // Both the shared value and the function that holds it are allocated here; when the second
    // fails, the first is freed on the way out of the try.
    destroy = [held = std::make_shared<V>(std::forward<T>(value))]() mutable { held.reset(); };
  } catch (...) {
    return;  // the value stays with the caller (or was freed here), who destroys it as it would have
  }
  run_in_background(std::move(destroy));
}

}  // namespace zir
