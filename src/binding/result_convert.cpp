// Non-template result conversions.
#include "binding/result_convert.h"

namespace zir::binding {

PyObject* text_to_python(const std::string& s) {
  // Strict decoding: text that is not valid UTF-8 is a fault of the engine and is reported as
  // such rather than silently altered.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

}  // namespace zir::binding
