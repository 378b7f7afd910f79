// Owning reference to a Python object (released on scope exit, also during C++ unwinding) and
// the per-call holder of objects that converted arguments read in place.
#pragma once

#include <Python.h>

#include <utility>
#include <vector>

namespace zir::binding {

class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) : p_(owned) {}  // takes ownership of a new reference
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Objects kept alive for the duration of one call (arrays read in place by their views).
class CallScope {
 public:
  CallScope() = default;
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  void hold(PyObject* borrowed) {
    Py_INCREF(borrowed);
    held_.emplace_back(borrowed);
  }

 private:
  std::vector<PyRef> held_;
};

}  // namespace zir::binding
