// The per-thread interruption check.
#include "common/interrupt.h"

namespace zir {

namespace {
// Top of a per-thread stack: each ScopedInterruptCheck saves the previous top in outer_ and
// restores it when destroyed, so scopes must end in reverse order.
thread_local ScopedInterruptCheck* current_check = nullptr;
}

ScopedInterruptCheck::ScopedInterruptCheck(InterruptCheck check) : check_(check), outer_(current_check) {
  current_check = this;
}

ScopedInterruptCheck::~ScopedInterruptCheck() { current_check = outer_; }

bool interruption_requested() {
  ScopedInterruptCheck* c = current_check;
  if (c == nullptr) return false;
  // A null check, as inside an UninterruptedSection, never fires; any other check is no longer run
  // once it has said stop.
  if (!c->fired_ && c->check_ != nullptr && c->check_()) c->fired_ = true;
  return c->fired_;
}

Error interrupted_error() { return Error::runtime("Interrupted"); }

}  // namespace zir
