// Conversion of Python arguments into the plain C++ values that method bodies take, one
// converter per argument kind:
//   std::string            str (UTF-8)
//   uint64_t               int, unsigned 64-bit (via __index__)
//   int32_t                int32 ("out of range integral type conversion attempted")
//   uint8_t                a byte inside pairs[str, bytes] (0..255)
//   double / float         float (float: the double rounded to the nearest 32-bit float)
//   bool                   exactly True/False, or a NumPy boolean scalar
//   std::vector<T>         list[T]: any sequence except str
//   std::pair<A, B>        a 2-tuple (the elements of pairs[A, B])
//   Float32MatrixView      a 2-D float32 NumPy array, read in place for the call
//   DictArg                a dict with str keys
//   PassageCounts          list[int] as extract_passage_counts reads it
//   IdfScores              list[float] of an IDF table
// A converter returns Conv::Failed with a Python exception set; the frame then rewrites an exact
// TypeError as "argument '{name}': {message}". Conv::FailedFinal errors are raised unchanged.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/py_ref.h"
#include "common/interrupt.h"
#include "crystalline/quantized_inputs.h"
#include "engine/float_matrix.h"

namespace zir::binding {

enum class Conv { Ok, Failed, FailedFinal };

// Expected-kind names used in "'{}' object cannot be converted to '{}'".
inline constexpr const char* kKindStr = "str";
inline constexpr const char* kKindBool = "bool";
inline constexpr const char* kKindTuple = "tuple";
inline constexpr const char* kKindDict = "dict";
inline constexpr const char* kKindArray = "2-D float32 ndarray";
inline constexpr const char* kKindSequence = "Sequence";
inline constexpr const char* kStrRefusal = "a str is not accepted as a list of items";
inline constexpr const char* kIntegralOutOfRange = "out of range integral type conversion attempted";

// The `dict` kind: a dict whose keys are all str. Its contents are not used by any body; the
// keys are kept only so that the value is not empty of meaning.
struct DictArg {
  std::vector<std::string> keys;
};

// `passage_counts` of the document-batch methods.
struct PassageCounts {
  std::vector<uint64_t> values;
};

template <class T>
struct ArgConverter;  // no primary definition: an unsupported parameter type fails to compile

Conv convert_str(PyObject* obj, std::string& out);
Conv convert_u64(PyObject* obj, uint64_t& out);
Conv convert_i32(PyObject* obj, int32_t& out);
Conv convert_u8(PyObject* obj, uint8_t& out);
Conv convert_f64(PyObject* obj, double& out);
Conv convert_f32(PyObject* obj, float& out);
Conv convert_bool(PyObject* obj, bool& out);
Conv convert_matrix(PyObject* obj, Float32MatrixView& out, CallScope& scope);
Conv convert_dict(PyObject* obj, DictArg& out);
Conv convert_passage_counts(PyObject* obj, PassageCounts& out);

// Items of a list converted between two questions to the interruption check: converting
// millions of items stops soon after Ctrl-C, and a short list never asks. An interrupted
// conversion fails with Conv::FailedFinal: the signal handler's exception passes unchanged and
// the body never runs.
inline constexpr uint32_t kItemsPerInterruptPoll = 1024;
// Characters of a str encoded and copied between two questions to the interruption check: a
// whole book takes a fraction of a second per hundred megabytes to encode and copy.
inline constexpr Py_ssize_t kStrCharsPerInterruptPoll = Py_ssize_t{1} << 16;

// The checks that open the list rule: refuses a str and a non-sequence; gives the capacity
// hint (0 when the length cannot be read). Returns Conv::Ok or Conv::Failed.
Conv open_sequence(PyObject* obj, size_t& capacity_hint);
// The tuple checks of a pairs element. Returns Conv::Ok or a failure with the error set.
Conv check_pair_tuple(PyObject* obj);

template <> struct ArgConverter<std::string> {
  static Conv convert(PyObject* o, std::string& out, CallScope&) { return convert_str(o, out); }
};
template <> struct ArgConverter<uint64_t> {
  static Conv convert(PyObject* o, uint64_t& out, CallScope&) { return convert_u64(o, out); }
};
template <> struct ArgConverter<int32_t> {
  static Conv convert(PyObject* o, int32_t& out, CallScope&) { return convert_i32(o, out); }
};
template <> struct ArgConverter<uint8_t> {
  static Conv convert(PyObject* o, uint8_t& out, CallScope&) { return convert_u8(o, out); }
};
template <> struct ArgConverter<double> {
  static Conv convert(PyObject* o, double& out, CallScope&) { return convert_f64(o, out); }
};
template <> struct ArgConverter<float> {
  static Conv convert(PyObject* o, float& out, CallScope&) { return convert_f32(o, out); }
};
template <> struct ArgConverter<bool> {
  static Conv convert(PyObject* o, bool& out, CallScope&) { return convert_bool(o, out); }
};
template <> struct ArgConverter<Float32MatrixView> {
  static Conv convert(PyObject* o, Float32MatrixView& out, CallScope& scope) { return convert_matrix(o, out, scope); }
};
template <> struct ArgConverter<DictArg> {
  static Conv convert(PyObject* o, DictArg& out, CallScope&) { return convert_dict(o, out); }
};
template <> struct ArgConverter<PassageCounts> {
  static Conv convert(PyObject* o, PassageCounts& out, CallScope&) { return convert_passage_counts(o, out); }
};
// list[int] of bytes (packed vectors): the list rule with convert_u8 per item, with bytes and
// bytearray copied whole (their items are 0..255 by construction) and lists and tuples read by
// index instead of through an iterator. Same values and errors as the generic list rule.
Conv convert_byte_list(PyObject* obj, std::vector<uint8_t>& out);
template <> struct ArgConverter<std::vector<uint8_t>> {
  static Conv convert(PyObject* o, std::vector<uint8_t>& out, CallScope&) { return convert_byte_list(o, out); }
};

template <class T>
struct ArgConverter<std::vector<T>> {
  static Conv convert(PyObject* obj, std::vector<T>& out, CallScope& scope) {
    size_t hint = 0;
    Conv st = open_sequence(obj, hint);
    if (st != Conv::Ok) return st;
    out.clear();
    out.reserve(hint);
    PyRef iter(PyObject_GetIter(obj));
    if (!iter) return Conv::Failed;
    InterruptPoll poll(kItemsPerInterruptPoll);
    while (true) {
      if (poll.should_stop()) return Conv::FailedFinal;
      PyRef item(PyIter_Next(iter.get()));
      if (!item) break;
      T value{};
      st = ArgConverter<T>::convert(item.get(), value, scope);
      if (st != Conv::Ok) return st;
      out.push_back(std::move(value));
    }
    return PyErr_Occurred() ? Conv::Failed : Conv::Ok;
  }
};

// `scores` of the IDF loads: list[float] as the list and float rules read it and, when a value
// is one the IDF checks refuse, what the caller passed for the first such item, read again from
// the sequence (a refusal names that value, not its rounding).
struct IdfScores {
  std::vector<float> values;
  PassedIdfValue first_refused;
};
Conv convert_idf_scores(PyObject* obj, IdfScores& out, CallScope& scope);
template <> struct ArgConverter<IdfScores> {
  static Conv convert(PyObject* o, IdfScores& out, CallScope& scope) { return convert_idf_scores(o, out, scope); }
};

template <class A, class B>
struct ArgConverter<std::pair<A, B>> {
  static Conv convert(PyObject* obj, std::pair<A, B>& out, CallScope& scope) {
    Conv st = check_pair_tuple(obj);
    if (st != Conv::Ok) return st;
    st = ArgConverter<A>::convert(PyTuple_GET_ITEM(obj, 0), out.first, scope);
    if (st != Conv::Ok) return st;
    return ArgConverter<B>::convert(PyTuple_GET_ITEM(obj, 1), out.second, scope);
  }
};

}  // namespace zir::binding
