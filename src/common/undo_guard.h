// A scope guard that takes a change back unless the change was kept: the batch operations run
// their steps under one, so a batch stopped by the interruption check and one that throws are
// taken back alike.
#pragma once

#include <utility>

namespace zir {

// Runs `undo` on leaving the scope, unless dismissed first. `undo` must not throw.
template <class Undo>
class UndoUnlessDismissed {
 public:
  explicit UndoUnlessDismissed(Undo undo) : undo_(std::move(undo)) {}
  ~UndoUnlessDismissed() {
    if (armed_) undo_();
  }
  UndoUnlessDismissed(const UndoUnlessDismissed&) = delete;
  UndoUnlessDismissed& operator=(const UndoUnlessDismissed&) = delete;
  void dismiss() { armed_ = false; }

 private:
  Undo undo_;
  bool armed_ = true;
};

}  // namespace zir
