// Registration of ZirEngine's Python methods. A method is a declarative descriptor (name,
// borrow, parameters with defaults, docstring description) plus a captureless lambda over
// plain C++ values; the call frame does slot filling, the receiver check, the borrow, argument
// conversion, error values, internal faults and result conversion around it. Registrations are
// collected at static-initialisation time and become the class's method table when the class
// object is created. Include this header first in a methods_<area>.cpp file:
//
//   #include "binding/method_registry.h"
//   #include "engine/text_search.h"
//
//   namespace zir::binding {
//   namespace {
//   const MethodRegistration search_kv_method{
//       "search_kv", Borrow::Shared, {arg("key"), arg("top_k", 1)},
//       "Key-value extraction ...",
//       [](const ZirEngine& engine, std::string key, int32_t top_k)
//           -> Result<std::vector<std::pair<std::string, std::string>>> {
//         return search_kv(engine, key, top_k);
//       }};
//   }  // namespace
//   }  // namespace zir::binding
//
// Rules:
// - The lambda's first parameter is the engine: `const ZirEngine&` for Borrow::Shared,
//   `ZirEngine&` (or const) for Borrow::Exclusive. The remaining parameters follow the
//   descriptor's parameter list one to one; their C++ types select the argument kinds listed in
//   arg_convert.h (std::string, uint64_t, int32_t, double, float, bool, std::vector<T>,
//   std::vector<std::pair<std::string, std::string>>, std::vector<std::pair<std::string,
//   std::vector<uint8_t>>>, Float32MatrixView, DictArg, PassageCounts). Take them by value or
//   const reference.
// - arg("name") is required; arg("name", literal) has a literal default (10, true, ...);
//   opt("name") defaults to None and its C++ type must be std::optional<T>.
// - The lambda returns Result<T>, Status, a plain T or void; T selects the result kind listed in
//   result_convert.h. An Error becomes the Python exception of its kind; a C++ exception thrown
//   by the body becomes the internal-fault exception.
// - A method without parameters is registered as taking no arguments.
// - A malformed registration (parameter count or type mismatch, duplicate name) makes the
//   module import fail with a SystemError naming it.
#pragma once

#include <Python.h>

#include <deque>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "binding/borrow.h"
#include "binding/frame.h"
#include "common/background_release.h"
#include "common/interrupt.h"

namespace zir {
struct ZirEngine;
}

namespace zir::binding {

// One entry of the class's method table.
struct MethodEntry {
  std::string name;
  std::string doc;
  PyCFunction function = nullptr;
  int flags = 0;
};

void register_engine_method(MethodEntry entry);
void register_method_error(std::string error);
// All registered methods, sorted by name, and the registration errors (empty when sound).
std::vector<MethodEntry> registered_methods();
const std::vector<std::string>& method_registration_errors();

// The receiver check of the frame: `self` must be a ZirEngine (or subtype instance); otherwise
// TypeError "'{}' object cannot be converted to 'ZirEngine'". Defined with the class object.
bool engine_receiver(PyObject* self, ZirEngine*& engine, Py_ssize_t*& borrow_flag);

inline constexpr const char* kEngineClassName = "ZirEngine";

// Argument lists of at least this many items, each owning memory of its own (texts, word lists,
// packed vectors), are freed on the background thread after the call: freeing them item by item
// takes a large share of the time their conversion took, and a signal that arrives after a call
// stored its work and before it returns can no longer stop it (see finish).
inline constexpr size_t kArgumentItemsFreedInBackground = kItemsFreedInBackground;

template <class T>
size_t owning_items(const T&) {
  return 0;
}
// A long text (or list of numbers) counts as a long list: freeing it returns its pages to the
// system, one by one.
inline size_t owning_items(const std::string& s) {
  return s.size() >= kBytesFreedInBackground ? kArgumentItemsFreedInBackground : 0;
}
template <class T>
size_t owning_items(const std::optional<T>& v);
// Each element counts, and so do the items its own elements own (the words of a batch's word
// lists, a long text in a list): counting stops once the lists are known to be long.
template <class T, class A>
size_t owning_items(const std::vector<T, A>& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v.size() * sizeof(T) >= kBytesFreedInBackground ? kArgumentItemsFreedInBackground : 0;  // as a long text
  } else {
    size_t items = v.size();
    for (auto it = v.begin(); it != v.end() && items < kArgumentItemsFreedInBackground; ++it) {
      items += owning_items(*it);
    }
    return items;
  }
}
template <class T>
size_t owning_items(const std::optional<T>& v) {
  return v ? owning_items(*v) : 0;
}

// Hands the argument values to the background thread when they hold many owning items.
template <class Values>
void release_arguments(Values& values) {
  const size_t items = std::apply([](const auto&... v) { return (size_t{0} + ... + owning_items(v)); }, values);
  if (items >= kArgumentItemsFreedInBackground) release_in_background(std::move(values));
}

// The frame of one engine method; one instantiation per body lambda type.
template <class Body>
struct EngineMethodFrame {
  using Traits = BodyTraits<Body>;
  using EngineParam = std::tuple_element_t<0, typename Traits::Args>;
  using Values = typename ValueTuple<1, typename Traits::Args>::type;
  static constexpr size_t kParams = std::tuple_size_v<Values>;

  static inline const CallSpec* spec = nullptr;
  static inline Borrow borrow = Borrow::Exclusive;

  static constexpr bool kUsesNumpy = uses_numpy<Values>::value || uses_numpy<typename Traits::Ret>::value;

  // While the borrow is held nothing may run Python code other than the argument conversions
  // (whose callbacks must meet the borrow) and the signal handlers that the interruption check
  // runs: Python code lets other threads run, and their calls on this engine would fail on the
  // borrow. So the NumPy C API is imported before the borrow, and results are turned into
  // Python objects after it (their allocation may run the garbage collector and with it
  // finalizers).
  static PyObject* call(PyObject* self, PyObject** slots) {
    ZirEngine* engine = nullptr;
    Py_ssize_t* flag = nullptr;
    if (!engine_receiver(self, engine, flag)) return nullptr;
    if constexpr (kUsesNumpy) {
      if (!import_numpy_api()) return nullptr;
    }
    CallScope scope;  // argument objects are released after the borrow
    Values values{};
    auto body = [&]() -> decltype(auto) {
      return std::apply([&](auto&... v) -> decltype(auto) { return Body{}(*engine, std::move(v)...); }, values);
    };
    std::optional<decltype(invoke_body(body))> outcome;
    {
      // Long conversions and bodies poll this check and stop when a signal handler raised (Ctrl-C);
      // the handler's exception then ends the call (finish).
      ScopedInterruptCheck interrupt(python_signal_raised);
      BorrowGuard guard(*flag, borrow);
      if (!guard.ok()) return nullptr;
      if (!convert_slots(*spec, slots, values, scope)) {
        release_arguments(values);
        return nullptr;
      }
      outcome.emplace(invoke_body(body));
    }
    release_arguments(values);
    return finish(*outcome);
  }

  static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
      PyObject* slots[kParams > 0 ? kParams : 1];
      if (!fill_slots_vectorcall(*spec, args, nargs, kwnames, slots)) return nullptr;
      return call(self, slots);
    });
  }

  static PyObject* noargs(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return call(self, nullptr); });
  }
};

template <class Body>
PyCFunction frame_function(size_t nparams) {
  using Frame = EngineMethodFrame<Body>;
  if (nparams == 0) return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Frame::noargs));
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Frame::fastcall));
}

// Registers one ZirEngine method at static-initialisation time (see the example above).
class MethodRegistration {
 public:
  template <class Body>
  MethodRegistration(const char* name, Borrow borrow, std::initializer_list<Param> params,
                     const char* description, Body) {
    static_assert(std::is_empty_v<Body>, "a method body must be a captureless lambda");
    using Frame = EngineMethodFrame<Body>;
    using Traits = BodyTraits<Body>;
    static_assert(std::tuple_size_v<typename Traits::Args> >= 1, "the first body parameter is the engine");
    using EngineParam = typename Frame::EngineParam;
    static_assert(std::is_reference_v<EngineParam> &&
                      std::is_same_v<std::remove_cvref_t<EngineParam>, ZirEngine>,
                  "the first body parameter must be ZirEngine& or const ZirEngine&");
    std::string error;
    const std::string message_name = std::string(kEngineClassName) + "." + name + "()";
    auto* spec = new CallSpec(make_call_spec(message_name, std::vector<Param>(params), error));
    if (error.empty()) error = check_param_types<typename Frame::Values>(*spec);
    if (error.empty() && borrow == Borrow::Shared && !std::is_const_v<std::remove_reference_t<EngineParam>>) {
      error = message_name + ": a shared-borrow body must take const ZirEngine&";
    }
    if (!error.empty()) {
      register_method_error(std::move(error));
      return;
    }
    Frame::spec = spec;  // lives as long as the process, like the class object
    Frame::borrow = borrow;
    MethodEntry entry;
    entry.name = name;
    entry.doc = signature_doc(name, "$self", spec->params, description);
    entry.flags = spec->params.empty() ? METH_NOARGS : (METH_FASTCALL | METH_KEYWORDS);
    entry.function = frame_function<Body>(spec->params.size());
    register_engine_method(std::move(entry));
  }
};

// ---- functions without a receiver (module functions) ----------------------------------------

template <class Body>
struct FreeFunctionFrame {
  using Traits = BodyTraits<Body>;
  using Values = typename ValueTuple<0, typename Traits::Args>::type;
  static constexpr size_t kParams = std::tuple_size_v<Values>;
  static inline const CallSpec* spec = nullptr;

  static PyObject* call(PyObject** slots) {
    CallScope scope;
    Values values{};
    if (!convert_slots(*spec, slots, values, scope)) return nullptr;
    return run_body([&]() -> decltype(auto) {
      return std::apply([&](auto&... v) -> decltype(auto) { return Body{}(std::move(v)...); }, values);
    });
  }
  static PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
      PyObject* slots[kParams > 0 ? kParams : 1];
      if (!fill_slots_vectorcall(*spec, args, nargs, kwnames, slots)) return nullptr;
      return call(slots);
    });
  }
  static PyObject* noargs(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { return call(nullptr); });
  }
};

// Keeps a module function's docstring for the life of the process (its definition lives as long),
// reachable from one process-wide list rather than from the definition's bare character pointer.
inline const std::string& keep_docstring(std::string doc) {
  static auto* docs = new std::deque<std::string>();  // never destroyed: definitions outlive exit
  return docs->emplace_back(std::move(doc));
}

// A PyMethodDef for a function without receiver (entry and exit steps of the frame, no borrow).
// `message_owner` prefixes the message name ("" gives "name()"). The definition and its
// docstring live as long as the process. On a malformed descriptor `error` is set and the
// returned definition must not be used.
template <class Body>
PyMethodDef make_free_function(const char* name, const std::string& message_owner,
                               std::initializer_list<Param> params, const char* description, Body,
                               std::string& error) {
  static_assert(std::is_empty_v<Body>, "a function body must be a captureless lambda");
  using Frame = FreeFunctionFrame<Body>;
  const std::string message_name = (message_owner.empty() ? "" : message_owner + ".") + name + "()";
  auto* spec = new CallSpec(make_call_spec(message_name, std::vector<Param>(params), error));
  if (error.empty()) error = check_param_types<typename Frame::Values>(*spec);
  Frame::spec = spec;
  const std::string& doc = keep_docstring(signature_doc(name, "", spec->params, description));
  PyMethodDef def{};
  def.ml_name = name;
  def.ml_doc = doc.c_str();
  if (spec->params.empty()) {
    def.ml_flags = METH_NOARGS;
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Frame::noargs));
  } else {
    def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Frame::fastcall));
  }
  return def;
}

}  // namespace zir::binding
