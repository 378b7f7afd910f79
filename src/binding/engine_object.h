// The Python class object ZirEngine: instance layout (borrow flag beside the engine state),
// creation of the class once per process, and its object-creation slot.
#pragma once

#include <Python.h>

namespace zir::binding {

// The class object, created on first use with every registered method; nullptr with an
// exception set when it cannot be created (including malformed method registrations).
PyTypeObject* engine_type();

}  // namespace zir::binding
