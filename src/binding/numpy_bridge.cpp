// NumPy C API use of the binding layer: reading 2-D float32 arrays in place and creating them.
// The API table is imported on first need (see import_numpy_api) so that importing the module
// never imports NumPy.
#include "binding/numpy_bridge.h"

// Gives the NumPy C API table a module-specific symbol name. This file does not define
// NO_IMPORT_ARRAY, so the table itself is defined here.
#define PY_ARRAY_UNIQUE_SYMBOL zir_candle_numpy_api
#include <numpy/arrayobject.h>

#include <cstring>

#include "binding/py_ref.h"

namespace zir::binding {

namespace {

// Set only after a successful _import_array, so a failed import is tried again on the next call. A
// plain bool suffices because every caller holds the GIL.
bool g_numpy_imported = false;

// A missing attribute has its error cleared and answers false, as does a non-str value. This probe
// therefore never leaves an exception set.
bool text_attr_equals(PyObject* obj, const char* attr, const char* expected) {
  PyRef value(PyObject_GetAttrString(obj, attr));
  if (!value) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(value.get())) return false;
  return PyUnicode_CompareWithASCIIString(value.get(), expected) == 0;
}

}  // namespace

bool import_numpy_api() {
  if (g_numpy_imported) return true;
  if (_import_array() < 0) return false;
  g_numpy_imported = true;
  return true;
}

int read_float32_matrix(PyObject* obj, Float32MatrixView& view) {
  if (!import_numpy_api()) return -1;
  // Returns 0, not -1, for anything other than a 2-D float32 array and sets no exception, so a
  // caller can fall back to another conversion.
  if (!PyArray_Check(obj)) return 0;
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != 2) return 0;
  PyArray_Descr* f32 = PyArray_DescrFromType(NPY_FLOAT32);
  // Uses an equivalence test rather than pointer equality, so any descriptor NumPy deems the same
  // as float32 is accepted.
  const bool same = PyArray_EquivTypes(PyArray_DESCR(arr), f32);
  Py_DECREF(f32);
  if (!same) return 0;
  view.data = static_cast<const unsigned char*>(PyArray_DATA(arr));
  view.rows = static_cast<size_t>(PyArray_DIM(arr, 0));
  view.cols = static_cast<size_t>(PyArray_DIM(arr, 1));
  // Strides are in bytes and need not match a packed layout. For example, transposing a
  // C-contiguous 4x3 float32 array gives a 3x4 view with row_stride 4 and col_stride 12, so
  // readers must index through the strides.
  view.row_stride = PyArray_STRIDE(arr, 0);
  view.col_stride = PyArray_STRIDE(arr, 1);
  return 1;
}

PyObject* new_float32_matrix(const float* data, size_t rows, size_t cols) {
  if (!import_numpy_api()) return nullptr;
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  PyObject* out = PyArray_SimpleNew(2, dims, NPY_FLOAT32);
  if (out == nullptr) return nullptr;
  // Skips the copy for an empty matrix, where data may be null.
  if (rows * cols > 0) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)), data, rows * cols * sizeof(float));
  }
  return out;
}

bool is_numpy_bool_scalar(PyObject* obj) {
  // Matches by the type's module and name rather than through the NumPy API, so this test never
  // needs the API table; both spellings of the boolean scalar name are accepted.
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  if (!text_attr_equals(type, "__module__", "numpy")) return false;
  return text_attr_equals(type, "__name__", "bool_") || text_attr_equals(type, "__name__", "bool");
}

}  // namespace zir::binding
