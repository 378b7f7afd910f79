// Test-only extension `_zir_frame_test`: small functions over every argument and result kind of
// the call frame, descriptors shaped like the engine's methods (for the slot-filling messages),
// a few engine methods for the borrow, and a switch that makes NumPy's array allocations fail.
// Never installed; loaded by the Python tests through the `frame` fixture.
#include "binding/method_registry.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binding/engine_object.h"
#include "failing_array_allocator.h"
#include "engine/zir_engine.h"

namespace zir::binding {

namespace {

// The owner name handed to every free function made below.
constexpr const char* kOwner = "FrameTest";

// ---- engine methods for the borrow tests ------------------------------------------------------

const MethodRegistration exclusive_list_method{
    "exclusive_list", Borrow::Exclusive, {arg("values")}, "Exclusive borrow; returns the number of texts.",
    [](ZirEngine& engine, std::vector<std::string> values) -> uint64_t {
      // Appends to the engine's doc_ids, so count can observe that the exclusive borrow's change
      // took effect.
      engine.doc_ids.insert(engine.doc_ids.end(), values.begin(), values.end());
      return values.size();
    }};

const MethodRegistration shared_list_method{
    "shared_list", Borrow::Shared, {arg("values")}, "Shared borrow; returns the number of texts.",
    [](const ZirEngine&, std::vector<std::string> values) -> uint64_t { return values.size(); }};

const MethodRegistration exclusive_int_method{
    "exclusive_int", Borrow::Exclusive, {arg("n")}, "Exclusive borrow over an int argument.",
    [](ZirEngine&, uint64_t n) { return n; }};

// Reads the same doc_ids that exclusive_list appends to.
const MethodRegistration shared_count_method{
    "count", Borrow::Shared, {}, "Shared borrow without arguments: the number of stored texts.",
    [](const ZirEngine& engine) -> uint64_t { return engine.doc_ids.size(); }};

// Raises a C++ exception from inside an exclusive borrow.
const MethodRegistration exclusive_fault_method{
    "exclusive_fault", Borrow::Exclusive, {}, "Throws inside an exclusive borrow.",
    [](ZirEngine&) -> uint64_t { throw std::runtime_error("fault inside an exclusive borrow"); }};

// Returns an error value from inside a shared borrow rather than throwing.
const MethodRegistration shared_error_method{
    "shared_error", Borrow::Shared, {}, "Returns an error value inside a shared borrow.",
    [](const ZirEngine&) -> Result<uint64_t> { return Error::value("error inside a shared borrow"); }};

// ---- free functions ---------------------------------------------------------------------------

std::vector<PyMethodDef>& function_defs(std::string& error) {
  // Built on the first call and then returned unchanged: its data becomes the module's method
  // table, so the vector must live as long as the module.
  static std::vector<PyMethodDef> defs;
  if (!defs.empty()) return defs;
  auto add = [&](PyMethodDef def) {
    if (!error.empty()) return;
    defs.push_back(def);
  };
  // make_free_function reports a descriptor that does not fit its callable through e.
  std::string e;
  // One function per argument kind; each gives back what it received.
  add(make_free_function("echo_str", kOwner, {arg("value")}, "", [](std::string v) { return v; }, e));
  add(make_free_function("echo_u64", kOwner, {arg("value")}, "", [](uint64_t v) { return v; }, e));
  add(make_free_function("echo_i32", kOwner, {arg("value")}, "", [](int32_t v) { return v; }, e));
  add(make_free_function("echo_f64", kOwner, {arg("value")}, "", [](double v) { return v; }, e));
  add(make_free_function("echo_f32", kOwner, {arg("value")}, "", [](float v) { return v; }, e));
  add(make_free_function("echo_bool", kOwner, {arg("value")}, "", [](bool v) { return v; }, e));
  add(make_free_function("echo_str_list", kOwner, {arg("value")}, "",
                         [](std::vector<std::string> v) { return v; }, e));
  add(make_free_function("echo_u64_list", kOwner, {arg("value")}, "", [](std::vector<uint64_t> v) { return v; }, e));
  add(make_free_function("echo_nested", kOwner, {arg("value")}, "",
                         [](std::vector<std::vector<float>> v) { return v; }, e));
  add(make_free_function("echo_str_pairs", kOwner, {arg("value")}, "",
                         [](std::vector<std::pair<std::string, std::string>> v) { return v; }, e));
  add(make_free_function("echo_byte_pairs", kOwner, {arg("value")}, "",
                         [](std::vector<std::pair<std::string, std::vector<uint8_t>>> v) { return v; }, e));
  // Returns only the keys the dict argument was read into.
  add(make_free_function("echo_dict", kOwner, {arg("value")}, "", [](DictArg v) { return v.keys; }, e));
  add(make_free_function("echo_passage_counts", kOwner, {arg("passage_counts")}, "",
                         [](PassageCounts v) { return v.values; }, e));
  // The array is read in place; the copy comes back as a new C-ordered array.
  add(make_free_function("echo_array", kOwner, {arg("embedding")}, "",
                         [](Float32MatrixView v) {
                           return Float32Matrix{v.rows, v.cols, v.to_row_major()};
                         },
                         e));
  // An array followed by a scalar, returned together as a pair.
  add(make_free_function("array_then_int", kOwner, {arg("embedding"), arg("n")}, "",
                         [](Float32MatrixView v, uint64_t n) {
                           return std::make_pair(Float32Matrix{v.rows, v.cols, v.to_row_major()}, n);
                         },
                         e));
  // opt gives an argument that may be omitted; the body sees an empty optional.
  add(make_free_function("echo_optional", kOwner, {opt("value")}, "",
                         [](std::optional<std::string> v) { return v; }, e));

  // Descriptors shaped like engine methods, for the slot-filling messages.
  add(make_free_function("recall", kOwner,
                         {arg("query"), arg("top_k", 10), opt("query_id"), opt("query_embedding"),
                          opt("alpha_override")},
                         "",
                         [](std::string query, uint64_t top_k, std::optional<std::string> query_id,
                            std::optional<Float32MatrixView> query_embedding, std::optional<float> alpha) {
                           // Returns whether an embedding was passed rather than the view itself.
                           return std::make_tuple(query, top_k, query_id, query_embedding.has_value(), alpha);
                         },
                         e));
  // Five required arguments; every argument but ids is only converted and then ignored.
  add(make_free_function("add_docs", kOwner,
                         {arg("ids"), arg("embeddings_flat"), arg("passage_counts"), arg("gammas"), arg("doc_words")},
                         "",
                         [](std::vector<std::string> ids, std::vector<float>, PassageCounts, std::vector<float>,
                            std::vector<std::vector<std::string>>) { return ids.size(); },
                         e));
  add(make_free_function("two_required", kOwner, {arg("a"), arg("b")}, "",
                         [](uint64_t a, uint64_t b) { return a + b; }, e));
  // top_k is an int32 with a default of 1, unlike recall's uint64.
  add(make_free_function("search_kv", kOwner, {arg("key"), arg("top_k", 1)}, "",
                         [](std::string key, int32_t top_k) { return std::make_pair(key, top_k); }, e));
  // Defaults of three kinds: bool, double and string.
  add(make_free_function("flags", kOwner, {arg("normalize", true), arg("scale", 0.5), arg("name", "x")}, "",
                         [](bool normalize, double scale, std::string name) {
                           return std::make_tuple(normalize, scale, name);
                         },
                         e));

  // Result kinds and error values.
  add(make_free_function("results", kOwner, {}, "",
                         [] {
                           // One value of each result kind, all returned in a single tuple.
                           std::map<std::string, uint64_t> counts{{"a", 1}, {"b", 2}};
                           std::vector<SearchHit> hits{{"d1", 0.5f}, {"d2", 0.25f}};
                           std::optional<std::pair<std::string, std::string>> pair{{"v", "d"}};
                           std::optional<std::string> none;
                           std::tuple<uint64_t, uint64_t, uint64_t> eval{3, 2, 10};
                           // Two rows of three values, given in row-major order.
                           Float32Matrix m{2, 3, {1, 2, 3, 4, 5, 6}};
                           // Both byte extremes, 0 and 255.
                           std::vector<uint8_t> bytes{0, 255};
                           return std::make_tuple(counts, hits, pair, none, eval, m, bytes);
                         },
                         e));
  add(make_free_function("raise_error", kOwner, {arg("kind"), arg("message")}, "",
                         [](uint64_t kind, std::string message) -> Status {
                           // The integer picks the ErrorKind, so tests can check how each kind is
                           // raised in Python.
                           return Error{static_cast<ErrorKind>(kind), std::move(message)};
                         },
                         e));
  // A standard exception thrown from the body.
  add(make_free_function("throw_exception", kOwner, {arg("message")}, "",
                         [](std::string message) -> uint64_t { throw std::runtime_error(message); }, e));
  // A body that ran Python code which raised (as an interruption check does), then gave up.
  add(make_free_function("python_error_then_error_value", kOwner, {}, "",
                         []() -> Status {
                           // Leaves a Python exception pending and also returns an error value, so
                           // the frame has both to deal with at once.
                           PyErr_SetString(PyExc_KeyboardInterrupt, "interrupted");
                           return Error::runtime("gave up after the interruption");
                         },
                         e));
  // Throws an int, which is not a std::exception.
  add(make_free_function("throw_non_exception", kOwner, {}, "", []() -> uint64_t { throw 42; }, e));
  // Bytes that are not valid UTF-8, for the string conversion of a result.
  add(make_free_function("invalid_utf8_result", kOwner, {}, "", [] { return std::string("\xff\xfe"); }, e));
  // Declared 2 by 2 but holding a single value, so the data size does not match the shape.
  add(make_free_function("bad_matrix_result", kOwner, {}, "", [] { return Float32Matrix{2, 2, {1.0f}}; }, e));
  add(fail_array_allocations_def());
  if (!e.empty()) error = e;
  // CPython requires a method table to end with an all-null entry.
  defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return defs;
}

// m_methods is filled in by PyInit__zir_frame_test before the module is created.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_zir_frame_test", "Call-frame test functions (test-only).", 0, nullptr};

}  // namespace

}  // namespace zir::binding

PyMODINIT_FUNC PyInit__zir_frame_test(void) {
  using namespace zir::binding;
  std::string error;
  // A descriptor that fails to build turns module import into a SystemError.
  std::vector<PyMethodDef>& defs = function_defs(error);
  if (!error.empty()) {
    PyErr_SetString(PyExc_SystemError, error.c_str());
    return nullptr;
  }
  // defs is a static vector that is not changed after it is built, so its data stays valid for the
  // module's lifetime.
  g_def.m_methods = defs.data();
  PyObject* module = PyModule_Create(&g_def);
  if (module == nullptr) return nullptr;
  PyTypeObject* type = engine_type();
  PyObject* fault = internal_fault_type();
  // PyModule_AddObjectRef does not steal the reference, so only the module needs releasing on
  // failure.
  if (type == nullptr || fault == nullptr ||
      PyModule_AddObjectRef(module, "Engine", reinterpret_cast<PyObject*>(type)) < 0 ||
      PyModule_AddObjectRef(module, "InternalFault", fault) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
