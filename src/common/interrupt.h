// Cooperative interruption of long engine work. The layer that calls into the engine installs a
// check for the duration of a call on the calling thread (the Python binding: pending signals);
// long loops ask interruption_requested() between units of work (forward-pass layers and chunks,
// super-chunks, texts, documents, rows, queries) and stop with interrupted_error(), or with a
// "stopped" result where they return no error. Work that changes state asks before its first
// change (or takes its changes back), so a stopped call leaves its state as it found it. The
// engine itself knows nothing of what the check looks at.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"

namespace zir {

// Returns true when the work running on this thread should stop. Called on the thread that
// installed it, never from pool workers.
using InterruptCheck = bool (*)();

// Installs `check` on the calling thread until destruction (nesting restores the outer one).
class ScopedInterruptCheck {
 public:
  explicit ScopedInterruptCheck(InterruptCheck check);
  ~ScopedInterruptCheck();
  ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
  ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

 private:
  InterruptCheck check_;  // null inside an UninterruptedSection: nothing asks to stop
  bool fired_ = false;    // sticky: once the check said stop, every later question says stop
  ScopedInterruptCheck* outer_;
  friend bool interruption_requested();
};

// A section that must run to its end once started (a commit after an irreversible step): inside
// it interruption_requested() says no; the outer check answers again once the section is left.
class UninterruptedSection {
 public:
  UninterruptedSection() = default;
  UninterruptedSection(const UninterruptedSection&) = delete;
  UninterruptedSection& operator=(const UninterruptedSection&) = delete;

 private:
  ScopedInterruptCheck shield_{nullptr};
};

// Runs the installed check (false when none is installed). Once it has returned true, later
// calls return true without running it again, so every level of a call unwinds.
bool interruption_requested();

// Asks interruption_requested() once every `every` steps of a loop whose single step is too
// cheap to pay for the check itself (words of a document, items of an argument list).
class InterruptPoll {
 public:
  explicit InterruptPoll(uint32_t every) : every_(every == 0 ? 1 : every) {}
  // True when this step is one that asks, and the check says stop.
  bool should_stop() {
    if (++steps_ < every_) return false;
    steps_ = 0;
    return interruption_requested();
  }

 private:
  uint32_t every_;
  uint32_t steps_ = 0;
};

// Bytes of text that a pass over a text covers between two questions to the interruption check:
// a few milliseconds for the slowest passes (regular-expression searches, Unicode
// normalization), a few microseconds for a copy, against a question that costs well under one.
inline constexpr size_t kTextBytesPerInterruptPoll = size_t{64} << 10;

// Asks interruption_requested() whenever a pass over a text has moved `every` bytes past its
// previous question: for loops whose steps cover stretches of varying length (characters,
// words, pieces, matches). Positions are offsets into the text and never decrease.
class TextInterruptPoll {
 public:
  explicit TextInterruptPoll(size_t every = kTextBytesPerInterruptPoll) : every_(every == 0 ? 1 : every), next_(every_) {}
  bool should_stop_at(size_t position) {
    if (position < next_) return false;
    next_ = position + every_;
    return interruption_requested();
  }

 private:
  size_t every_;
  size_t next_;
};

// The error a stopped operation returns. Where the check raised something of its own (a Python
// exception), the caller's layer reports that instead.
Error interrupted_error();

}  // namespace zir
