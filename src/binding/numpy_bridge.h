// The NumPy side of the binding layer, behind a Python-only interface: the NumPy C API is
// imported lazily (by the first call of a method that takes or returns arrays, never at module
// import) and used only in numpy_bridge.cpp.
#pragma once

#include <Python.h>

#include <cstddef>

#include "engine/float_matrix.h"

namespace zir::binding {

// Imports the NumPy C API once per process; false with the import's exception set. Importing
// runs Python code, which lets other threads run: the call frame does it before it takes the
// engine's borrow, so that no other thread finds the engine borrowed by a call that waits.
bool import_numpy_api();

// 1: `obj` is a NumPy array with exactly two dimensions and an element type equivalent to
// float32, and `view` describes it in place. 0: it is not (no exception set). -1: NumPy could
// not be imported (exception set).
int read_float32_matrix(PyObject* obj, Float32MatrixView& view);

// New two-dimensional float32 array holding a copy of rows * cols row-major floats, or nullptr
// with an exception set.
PyObject* new_float32_matrix(const float* data, size_t rows, size_t cols);

// Whether `obj` is a NumPy boolean scalar: its type is named "bool_" or "bool" in module "numpy".
bool is_numpy_bool_scalar(PyObject* obj);

}  // namespace zir::binding
