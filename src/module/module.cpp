// The module initialiser: refuses a second sub-interpreter, builds the module once per process
// (ZirEngine, cuda_warmup, __version__, each also listed in __all__) and hands the cached module
// back on every later import.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "binding/engine_object.h"
#include "binding/method_registry.h"
#include "binding/python_errors.h"
#include "model/cuda_warmup.h"

#ifndef ZIR_VERSION
#error "ZIR_VERSION must be defined by the build"
#endif

namespace zir::binding {

namespace {

// Id of the first interpreter that imported the module; -1 until then. Set by one
// compare-and-exchange so that two interpreters importing at once cannot both win.
std::atomic<int64_t> g_interpreter_id{-1};
// The module built by the first successful import (a strong reference kept for the process).
PyObject* g_module = nullptr;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "zir_candle",
    "Python module initialization",
    // 0, not -1: no per-module state, and the interpreter calls the initialiser again on a
    // re-import instead of rebuilding a new module from a saved copy, so the cached module
    // object is handed back.
    0,
    nullptr,
};

constexpr const char* kWarmupDescription =
    "Eagerly initialize CUDA + cuBLAS so that a subsequent PyTorch import\n"
    "does not corrupt the cuBLAS handle.  Call this **before** `import torch`.\n"
    "The created device is cached and reused by ZirEngine.";

// Adds `value` (a new reference, stolen) under `name` and appends the name to __all__.
bool add_exported(PyObject* module, PyObject* name, PyObject* value) {
  if (value == nullptr) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(value);
      return false;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return false;
    }
  }
  const bool ok = PyList_Check(all) && PyList_Append(all, name) == 0;
  if (!ok && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
  Py_DECREF(all);
  if (!ok) {
    Py_DECREF(value);
    return false;
  }
  const int rc = PyObject_SetAttr(module, name, value);
  Py_DECREF(value);
  return rc == 0;
}

bool add_exported(PyObject* module, const char* name, PyObject* value) {
  PyObject* key = PyUnicode_FromString(name);
  if (key == nullptr) {
    Py_XDECREF(value);
    return false;
  }
  const bool ok = add_exported(module, key, value);
  Py_DECREF(key);
  return ok;
}

PyMethodDef* cuda_warmup_def() {
  static PyMethodDef def = [] {
    std::string error;
    return make_free_function(
        "cuda_warmup", "", {}, kWarmupDescription,
        []() -> Status {
          CudaWarmupOutcome outcome = run_cuda_warmup();
          if (outcome.kind == CudaWarmupOutcome::Kind::Failed) return Error::runtime(outcome.error);
          return {};
        },
        error);
  }();
  return &def;
}

bool module_init(PyObject* module) {
  PyTypeObject* type = engine_type();
  if (type == nullptr) return false;
  Py_INCREF(type);
  if (!add_exported(module, "ZirEngine", reinterpret_cast<PyObject*>(type))) return false;

  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  PyObject* function = PyCFunction_NewEx(cuda_warmup_def(), module, module_name);
  Py_DECREF(module_name);
  if (function == nullptr) return false;
  PyObject* fname = PyObject_GetAttrString(function, "__name__");
  if (fname == nullptr || !PyUnicode_Check(fname)) {
    if (fname != nullptr) PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
    Py_XDECREF(fname);
    Py_DECREF(function);
    return false;
  }
  const bool added = add_exported(module, fname, function);
  Py_DECREF(fname);
  if (!added) return false;

  return add_exported(module, "__version__", PyUnicode_FromString(ZIR_VERSION));
}

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) return nullptr;  // the interpreter's error is set
  int64_t expected = -1;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError, "zir_candle does not support sub-interpreters: it can only be imported "
                                       "in one interpreter per process");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (!module_init(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_INCREF(module);
  g_module = module;
  return module;
}

}  // namespace

}  // namespace zir::binding

PyMODINIT_FUNC PyInit_zir_candle(void) {
  return zir::binding::guarded([]() -> PyObject* { return zir::binding::init_module(); });
}
