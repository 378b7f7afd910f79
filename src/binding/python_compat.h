// Small helpers over CPython API differences between the supported versions (3.9 and later):
// taking and restoring the pending exception as one object, reading a type's qualified name, and
// the declaration of the interpreter's signal-thread test.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX >= 0x030D0000
// Whether the calling thread is the one that runs signal handlers. Up to 3.12 <Python.h> declares
// it; later versions keep it exported (their multiprocessing module links it) but declare it only
// in their internal headers.
extern "C" PyAPI_FUNC(int) _PyOS_IsMainThread(void);
#endif

namespace zir::binding {

// Takes the pending exception as a normalised instance (its traceback attached), clearing it;
// nullptr when none is set.
inline PyObject* take_pending_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

// Makes `exc` (a reference that is stolen; nullptr is allowed) the pending exception again.
inline void restore_pending_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  if (exc == nullptr) return;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// New reference to the type's __qualname__ (a str), or nullptr with an exception set.
inline PyObject* type_qualname_object(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
  return PyType_GetQualName(type);
#else
  return PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__");
#endif
}

}  // namespace zir::binding
