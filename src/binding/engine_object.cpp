// The ZirEngine class object: instances hold the borrow flag and an owned engine state; the
// object-creation slot fills the constructor's slots by the frame's rules and builds the state.
#include "binding/engine_object.h"

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "binding/method_registry.h"
#include "engine/model_loading.h"
#include "engine/zir_engine.h"

namespace zir::binding {

namespace {

// PyObject_HEAD must come first, so that a PyObject* for an instance can be cast to EngineObject*.
// basicsize is taken from sizeof this struct.
struct EngineObject {
  PyObject_HEAD
  Py_ssize_t borrow_flag;  // 0 free, n > 0 shared borrows, -1 exclusive
  ZirEngine* engine;       // owned; never null after a successful construction
};

constexpr const char* kClassDescription =
    "ZirEngine - The \"Brain\" of VESK-ZIR\n"
    "\n"
    "- Neural network architecture (DeltaNet, Linear Attention)\n"
    "- IDF-Surprise search algorithm (Crystalline)\n"
    "- MTEB benchmark ranking";

// Stays nullptr until engine_type succeeds. While it is nullptr, engine_receiver refuses every
// receiver.
PyTypeObject* g_engine_type = nullptr;

const CallSpec& constructor_spec() {
  // Both parameters default to None, so `required` is 0 and ZirEngine() with no arguments is
  // accepted.
  static const CallSpec spec = [] {
    std::string error;
    return make_call_spec("ZirEngine.__new__()", {opt("model_path"), opt("backend")}, error);
  }();
  return spec;
}

// The engine state is built before the instance is allocated, and it is held in a unique_ptr. An
// allocation failure therefore frees the state, and an instance never exists without one. guarded
// turns any C++ exception into the internal-fault exception.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const CallSpec& spec = constructor_spec();
    PyObject* slots[2];
    if (!fill_slots_tuple(spec, args, kwargs, slots)) return nullptr;
    CallScope scope;
    std::tuple<std::optional<std::string>, std::optional<std::string>> values;
    if (!convert_slots(spec, slots, values, scope)) return nullptr;
    if (const auto& path = std::get<0>(values)) {
      if (Status st = check_path_text(*path, "model_path"); !st.ok()) {
        raise_error(st.error());
        return nullptr;
      }
    }
    auto state = std::make_unique<ZirEngine>(ZirEngine::create(std::get<0>(values), std::get<1>(values)));
    // The type's own allocation slot is used when it is set; otherwise the generic allocator is
    // used.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (alloc == nullptr) alloc = PyType_GenericAlloc;
    PyObject* obj = alloc(type, 0);
    if (obj == nullptr) {
      // The caller must always see an exception alongside nullptr, so one is set if the allocator
      // gave none.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      return nullptr;  // `state` is released here
    }
    auto* self = reinterpret_cast<EngineObject*>(obj);
    self->borrow_flag = 0;
    self->engine = state.release();
    return obj;
  });
}

void engine_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<EngineObject*>(obj);
  // The type is read before the memory is freed, because it is still needed for the free slot and
  // the final reference drop.
  PyTypeObject* type = Py_TYPE(obj);
  delete self->engine;
  self->engine = nullptr;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (free_fn == nullptr) free_fn = PyObject_Free;
  free_fn(obj);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

PyTypeObject* create_engine_type() {
  const std::vector<std::string>& errors = method_registration_errors();
  if (!errors.empty()) {
    std::string text = "malformed ZirEngine method registrations:";
    for (const std::string& e : errors) text += "\n  " + e;
    PyErr_SetString(PyExc_SystemError, text.c_str());
    return nullptr;
  }
  // The method table and its strings live as long as the class object, i.e. the process.
  static const std::vector<MethodEntry> entries = registered_methods();
  static std::vector<PyMethodDef> defs;
  defs.clear();
  for (const MethodEntry& e : entries) {
    defs.push_back(PyMethodDef{e.name.c_str(), e.function, e.flags, e.doc.c_str()});
  }
  // An entry with a null name ends the method table.
  defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  static const std::string doc =
      signature_doc(kEngineClassName, "", {opt("model_path"), opt("backend")}, kClassDescription);

  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {Py_tp_new, reinterpret_cast<void*>(&engine_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&engine_dealloc)},
      {Py_tp_methods, defs.data()},
      {0, nullptr},
  };
  PyType_Spec spec{};
  // The interpreter takes the part before the last dot as the class's module. Without
  // Py_TPFLAGS_BASETYPE, Python code cannot subclass the class.
  spec.name = "builtins.ZirEngine";
  spec.basicsize = static_cast<int>(sizeof(EngineObject));
  spec.itemsize = 0;
  spec.flags = Py_TPFLAGS_DEFAULT;
  spec.slots = slots;
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace

PyTypeObject* engine_type() {
  // On failure the cache stays nullptr with the exception set, so the next call tries again.
  if (g_engine_type == nullptr) g_engine_type = create_engine_type();
  return g_engine_type;
}

// Gives the caller the engine pointer and the address of the borrow flag, which the caller then
// borrows through. Anything that is not a ZirEngine instance raises a conversion error naming its
// type, and a null receiver is reported as None.
bool engine_receiver(PyObject* self, ZirEngine*& engine, Py_ssize_t*& borrow_flag) {
  if (g_engine_type == nullptr || self == nullptr || !PyObject_TypeCheck(self, g_engine_type)) {
    raise_cannot_convert(self != nullptr ? self : Py_None, kEngineClassName);
    return false;
  }
  auto* obj = reinterpret_cast<EngineObject*>(self);
  engine = obj->engine;
  borrow_flag = &obj->borrow_flag;
  return true;
}

}  // namespace zir::binding
