// Non-template result conversions.
#include "binding/result_convert.h"

namespace zir::binding {

GcPause::GcPause(bool pause) {
#if PY_VERSION_HEX >= 0x030A0000
  if (pause) resume_ = PyGC_Disable() == 1;
#else
  (void)pause;
#endif
}

GcPause::~GcPause() {
#if PY_VERSION_HEX >= 0x030A0000
  if (resume_) PyGC_Enable();
#endif
}

PyObject* byte_list_to_python(const std::vector<uint8_t>& bytes) {
  // One reference per byte value, taken once and kept for the life of the process.
  static PyObject* const* values = []() -> PyObject* const* {
    static PyObject* table[256] = {};
    for (long v = 0; v < 256; ++v) {
      table[v] = PyLong_FromLong(v);
      if (table[v] == nullptr) return nullptr;
    }
    return table;
  }();
  if (values == nullptr) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return nullptr;
  }
  PyRef out(PyList_New(static_cast<Py_ssize_t>(bytes.size())));
  if (!out) return nullptr;
  for (size_t i = 0; i < bytes.size(); ++i) {
    PyObject* item = values[bytes[i]];
    Py_INCREF(item);
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
  }
  return out.release();
}

PyObject* text_to_python(const std::string& s) {
  // Strict decoding: text that is not valid UTF-8 is a fault of the engine and is reported as
  // such rather than silently altered.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

}  // namespace zir::binding
