// Raising Python exceptions from the binding layer: error values of method bodies, the
// internal-fault exception type, the "argument '{}': {}" rewrite of conversion type errors and
// the type-name helper used in conversion messages.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace zir::binding {

// The internal-fault exception type, derived directly from BaseException so that handlers for
// ordinary exceptions do not catch it. Created once per process; nullptr with an exception set
// when the interpreter cannot create it.
PyObject* internal_fault_type();

// Raises the internal-fault exception with the given text (a default text when it is empty).
void raise_internal_fault(std::string_view message);

// Turns the Python exception currently set (e.g. a failed object creation while converting a
// result) into the internal-fault exception carrying its text.
void convert_pending_error_to_internal_fault();

// Turns the Python exception currently set into the ordinary exception of `kind` whose message is
// `prefix` followed by the pending exception's text: for a failure that a method reports as its
// own error rather than as an internal fault.
void convert_pending_error_to(ErrorKind kind, std::string_view prefix);

// Raises the Python exception of the error's kind with its message. A Python exception already
// pending was raised by Python code the call ran (a signal handler reached through the
// interruption check): it is left to end the call as itself.
void raise_error(const Error& error);

// Interruption check for calls that run long. On the thread that runs signal handlers (the main
// thread of the main interpreter, as the runtime keeps it: after a fork, the forking thread) it
// runs pending signal handlers and says whether one raised (a KeyboardInterrupt for Ctrl-C),
// leaving it pending. On any other thread it answers false without asking the interpreter: no
// handler can run there, and from
// Python 3.12 on asking runs a scheduled garbage collection, whose finalizers are Python code
// that lets other threads run (and meet the call's borrow) at every check.
bool python_signal_raised();

// Raises `type` with a UTF-8 message (invalid bytes are replaced, never refused).
void raise_utf8(PyObject* type, std::string_view message);

// The qualified name of the object's type, or "<failed to extract type name>". Never leaves
// an exception set.
std::string type_qualname(PyObject* obj);

// Sets TypeError "'{}' object cannot be converted to '{}'".
void raise_cannot_convert(PyObject* obj, std::string_view expected);

// When the pending exception is exactly TypeError, replaces it by
// TypeError("argument '{name}': {message}") keeping the original cause; otherwise leaves it.
void rewrite_argument_error(std::string_view name);

}  // namespace zir::binding
