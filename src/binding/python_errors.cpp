// Python exceptions raised by the binding layer: body error values, internal faults, argument
// rewrites and type names for conversion messages.
#include "binding/python_errors.h"

#include "binding/python_compat.h"

namespace zir::binding {

namespace {

constexpr const char* kFaultTypeName = "zir_candle.InternalFault";
constexpr const char* kFaultDoc =
    "An internal fault of zir_candle (a broken invariant or an unexpected failure inside a "
    "method). Derived from BaseException, not Exception.";
constexpr const char* kFaultWithoutText = "internal fault without a message";

PyObject* exception_type_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Runtime: return PyExc_RuntimeError;
    case ErrorKind::Value: return PyExc_ValueError;
    case ErrorKind::Type: return PyExc_TypeError;
    case ErrorKind::Overflow: return PyExc_OverflowError;
  }
  return PyExc_RuntimeError;
}

PyObject* utf8_text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// str() of an exception object, or the empty text when that fails (leaves no exception set).
std::string exception_text(PyObject* exc) {
  std::string text;
  if (PyObject* s = PyObject_Str(exc)) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(s, &n)) text.assign(u, static_cast<size_t>(n));
    Py_DECREF(s);
  }
  PyErr_Clear();
  return text;
}

}  // namespace

PyObject* internal_fault_type() {
  // Created once and kept for the life of the process (the interpreter-wide type object is
  // never released, like the module itself).
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(kFaultTypeName, kFaultDoc, PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_utf8(PyObject* type, std::string_view message) {
  PyObject* text = utf8_text(message);
  if (text == nullptr) return;  // MemoryError is set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void raise_internal_fault(std::string_view message) {
  PyObject* type = internal_fault_type();
  if (type == nullptr) return;  // the interpreter's error stays set
  raise_utf8(type, message.empty() ? std::string_view(kFaultWithoutText) : message);
}

void convert_pending_error_to_internal_fault() {
  PyObject* exc = take_pending_exception();
  if (exc == nullptr) {
    raise_internal_fault("attempted to fetch exception but none was set");
    return;
  }
  const std::string text = exception_text(exc);
  std::string message = type_qualname(exc);
  if (!text.empty()) message.append(": ").append(text);
  raise_internal_fault(message);
  Py_DECREF(exc);
}

void convert_pending_error_to(ErrorKind kind, std::string_view prefix) {
  PyObject* exc = take_pending_exception();
  if (exc == nullptr) {
    raise_internal_fault("attempted to fetch exception but none was set");
    return;
  }
  std::string text = exception_text(exc);
  if (text.empty()) text = type_qualname(exc);
  Py_DECREF(exc);
  std::string message(prefix);
  message += text;
  raise_utf8(exception_type_of(kind), message);
}

void raise_error(const Error& error) {
  if (PyErr_Occurred()) return;
  raise_utf8(exception_type_of(error.kind), error.message);
}

bool python_signal_raised() {
  // The interpreter's own test of whether this thread runs signal handlers: the main thread of
  // the main interpreter as the runtime knows it, which after a fork is the forking thread and
  // never depends on which thread imported the threading module first.
  return _PyOS_IsMainThread() && PyErr_CheckSignals() != 0;
}

std::string type_qualname(PyObject* obj) {
  std::string out = "<failed to extract type name>";
  PyObject* exc = take_pending_exception();  // keep a pending error untouched
  if (PyObject* name = type_qualname_object(Py_TYPE(obj))) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(name, &n)) out.assign(u, static_cast<size_t>(n));
    Py_DECREF(name);
  }
  PyErr_Clear();
  restore_pending_exception(exc);
  return out;
}

void raise_cannot_convert(PyObject* obj, std::string_view expected) {
  const std::string name = type_qualname(obj);
  std::string msg;
  msg.reserve(name.size() + expected.size() + 40);
  msg.append("'").append(name).append("' object cannot be converted to '").append(expected).append("'");
  raise_utf8(PyExc_TypeError, msg);
}

void rewrite_argument_error(std::string_view name) {
  PyObject* exc = take_pending_exception();
  if (exc == nullptr) return;
  if (Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    restore_pending_exception(exc);
    return;
  }
  PyObject* pname = utf8_text(name);
  PyObject* msg = pname ? PyUnicode_FromFormat("argument '%U': %S", pname, exc) : nullptr;
  Py_XDECREF(pname);
  PyObject* replaced = msg ? PyObject_CallOneArg(PyExc_TypeError, msg) : nullptr;
  Py_XDECREF(msg);
  if (replaced == nullptr) {  // could not build the new error: keep the original one
    Py_DECREF(exc);
    return;
  }
  PyException_SetCause(replaced, PyException_GetCause(exc));  // steals the new reference
  Py_DECREF(exc);
  restore_pending_exception(replaced);
}

}  // namespace zir::binding
