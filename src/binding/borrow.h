// The per-object borrow flag of the call frame: 0 free, n > 0 shared borrows, -1 one exclusive
// borrow. A plain word: every call runs under the interpreter lock, so only re-entry from Python
// code run during a call (a custom sequence, __index__, __float__) can meet an active borrow.
#pragma once

#include <Python.h>

namespace zir::binding {

enum class Borrow { Shared, Exclusive };

// Takes the borrow on construction (ok() false with RuntimeError set when it conflicts) and
// releases it on every way out, C++ unwinding included.
class BorrowGuard {
 public:
  BorrowGuard(Py_ssize_t& flag, Borrow kind) : flag_(flag), kind_(kind) {
    if (kind == Borrow::Shared) {
      if (flag == -1) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return;
      }
      ++flag;
    } else {
      if (flag != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return;
      }
      flag = -1;
    }
    ok_ = true;
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard() {
    if (!ok_) return;
    if (kind_ == Borrow::Shared) {
      --flag_;
    } else {
      flag_ = 0;
    }
  }
  bool ok() const { return ok_; }

 private:
  Py_ssize_t& flag_;
  Borrow kind_;
  bool ok_ = false;
};

}  // namespace zir::binding
