// A NumPy memory handler whose allocations all fail, switched on and off from Python. NumPy reads
// the handler from a context variable when it allocates an array's data, so the failure reaches
// the arrays that zir_candle builds too; arrays made before keep (and free through) their own.
#include "failing_array_allocator.h"

#include <cstddef>
#include <cstdlib>

#define PY_ARRAY_UNIQUE_SYMBOL zir_candle_numpy_api
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include "binding/numpy_bridge.h"

namespace zir::binding {

namespace {

void* refuse_malloc(void*, size_t) { return nullptr; }
void* refuse_calloc(void*, size_t, size_t) { return nullptr; }
void* refuse_realloc(void*, void*, size_t) { return nullptr; }
void release(void*, void* ptr, size_t) { std::free(ptr); }  // only ever given null: nothing is handed out

PyDataMem_Handler g_refusing_handler = {
    "zir_test_refusing_allocator", 1, {nullptr, refuse_malloc, refuse_calloc, refuse_realloc, release}};

PyObject* g_previous_handler = nullptr;  // the handler to restore while the refusing one is in place

PyObject* fail_array_allocations(PyObject*, PyObject* on) {
  if (!import_numpy_api()) return nullptr;
  const int enable = PyObject_IsTrue(on);
  if (enable < 0) return nullptr;
  if (enable && g_previous_handler == nullptr) {
    PyObject* capsule = PyCapsule_New(&g_refusing_handler, "mem_handler", nullptr);
    if (capsule == nullptr) return nullptr;
    g_previous_handler = PyDataMem_SetHandler(capsule);
    Py_DECREF(capsule);
    if (g_previous_handler == nullptr) return nullptr;
  } else if (!enable && g_previous_handler != nullptr) {
    PyObject* refusing = PyDataMem_SetHandler(g_previous_handler);
    Py_CLEAR(g_previous_handler);
    if (refusing == nullptr) return nullptr;
    Py_DECREF(refusing);
  }
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef fail_array_allocations_def() {
  return PyMethodDef{"fail_array_allocations", fail_array_allocations, METH_O,
                     "fail_array_allocations(on)\n--\n\nMake NumPy array allocations fail (on) or work again."};
}

}  // namespace zir::binding
