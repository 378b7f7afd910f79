// Test hook of `_zir_frame_test`: makes every NumPy array allocation of the calling context fail,
// so that tests can show what a method does when its result array cannot be built.
#pragma once

#include <Python.h>

namespace zir::binding {

// fail_array_allocations(on): with a true value, installs a NumPy data allocator that refuses
// every request (for the current context only); with a false one, restores the allocator that
// was in place before. Returns None.
PyMethodDef fail_array_allocations_def();

}  // namespace zir::binding
