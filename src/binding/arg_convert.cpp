// The non-template argument converters of the call frame (see arg_convert.h for the kinds).
#include "binding/arg_convert.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "binding/numpy_bridge.h"
#include "binding/python_errors.h"

namespace zir::binding {

namespace {

// A malicious __len__ must not make us reserve unbounded memory: the length is only a hint.
constexpr size_t kMaxCapacityHint = size_t{1} << 24;

// The interpreter's signed 64-bit conversion, then a range check for narrower types.
Conv convert_ranged(PyObject* obj, long lo, long hi, long& out) {
  PyRef number(PyLong_Check(obj) ? (Py_INCREF(obj), obj) : PyNumber_Index(obj));
  if (!number) return Conv::Failed;
  long v = PyLong_AsLong(number.get());
  if (v == -1 && PyErr_Occurred()) return Conv::Failed;
  if (v < lo || v > hi) {
    PyErr_SetString(PyExc_OverflowError, kIntegralOutOfRange);
    return Conv::Failed;
  }
  out = v;
  return Conv::Ok;
}

// Round to nearest; doubles beyond the float range round to the largest float or to infinity
// (ties at FLT_MAX + half an ulp go to infinity, the even neighbour), as IEEE conversion does,
// without relying on an out-of-range conversion.
float rounded_to_f32(double d) {
  const double kOverflowThreshold = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    const float mag = std::fabs(d) >= kOverflowThreshold ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return d < 0 ? -mag : mag;
  }
  return static_cast<float>(d);
}

}  // namespace

Conv convert_str(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    raise_cannot_convert(obj, kKindStr);
    return Conv::Failed;
  }
  const Py_ssize_t chars = PyUnicode_GET_LENGTH(obj);
  Py_ssize_t n = 0;
  if (chars <= kStrCharsPerInterruptPoll || PyUnicode_IS_ASCII(obj)) {
    // ASCII is its own UTF-8: a long text is only copied, in stretches.
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (s == nullptr) return Conv::Failed;  // lone surrogates: the interpreter's encoding error
    if (n <= kStrCharsPerInterruptPoll) {
      out.assign(s, static_cast<size_t>(n));  // one stretch: the common case of words and ids
      return Conv::Ok;
    }
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t from = 0; from < n; from += kStrCharsPerInterruptPoll) {
      if (from > 0 && interruption_requested()) return Conv::FailedFinal;
      out.append(s + from, static_cast<size_t>(std::min(kStrCharsPerInterruptPoll, n - from)));
    }
    return Conv::Ok;
  }
  // Other long texts are encoded piece by piece.
  out.clear();
  for (Py_ssize_t from = 0; from < chars; from += kStrCharsPerInterruptPoll) {
    if (from > 0 && interruption_requested()) return Conv::FailedFinal;
    PyRef piece(PyUnicode_Substring(obj, from, std::min(chars, from + kStrCharsPerInterruptPoll)));
    if (!piece) return Conv::Failed;
    const char* s = PyUnicode_AsUTF8AndSize(piece.get(), &n);
    if (s == nullptr) {
      // Lone surrogates: the error the whole text gives, with the position in the whole text.
      PyErr_Clear();
      PyUnicode_AsUTF8AndSize(obj, &n);
      return Conv::Failed;
    }
    out.append(s, static_cast<size_t>(n));
  }
  return Conv::Ok;
}

Conv convert_u64(PyObject* obj, uint64_t& out) {
  PyRef number(PyLong_Check(obj) ? (Py_INCREF(obj), obj) : PyNumber_Index(obj));
  if (!number) return Conv::Failed;
  unsigned long long v = PyLong_AsUnsignedLongLong(number.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Conv::Failed;
  out = v;
  return Conv::Ok;
}

Conv convert_i32(PyObject* obj, int32_t& out) {
  long v = 0;
  Conv st = convert_ranged(obj, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v);
  if (st == Conv::Ok) out = static_cast<int32_t>(v);
  return st;
}

Conv convert_u8(PyObject* obj, uint8_t& out) {
  long v = 0;
  Conv st = convert_ranged(obj, 0, 255, v);
  if (st == Conv::Ok) out = static_cast<uint8_t>(v);
  return st;
}

Conv convert_f64(PyObject* obj, double& out) {
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return Conv::Ok;
  }
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return Conv::Failed;
  out = v;
  return Conv::Ok;
}

Conv convert_f32(PyObject* obj, float& out) {
  double d = 0.0;
  Conv st = convert_f64(obj, d);
  if (st != Conv::Ok) return st;
  out = rounded_to_f32(d);
  return Conv::Ok;
}

Conv convert_idf_scores(PyObject* obj, IdfScores& out, CallScope& scope) {
  out.first_refused = {};
  Conv st = ArgConverter<std::vector<float>>::convert(obj, out.values, scope);
  if (st != Conv::Ok) return st;
  const auto refused = std::find_if(out.values.begin(), out.values.end(), idf_value_refused);
  if (refused == out.values.end()) return Conv::Ok;
  // Read once more: a sequence whose item no longer reads as the value converted, or fails to
  // read with an ordinary exception, leaves the refusal to name the stored value. Anything else
  // (a KeyboardInterrupt from Python code the read ran) ends the call as itself.
  const size_t index = static_cast<size_t>(refused - out.values.begin());
  PyRef item(PySequence_GetItem(obj, static_cast<Py_ssize_t>(index)));
  double passed = 0.0;
  if (item && convert_f64(item.get(), passed) == Conv::Ok) {
    const float again = rounded_to_f32(passed);
    if (again == *refused || (std::isnan(again) && std::isnan(*refused))) out.first_refused = {index, passed};
    return Conv::Ok;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return Conv::FailedFinal;
  PyErr_Clear();
  return Conv::Ok;
}

Conv convert_bool(PyObject* obj, bool& out) {
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return Conv::Ok;
  }
  if (is_numpy_bool_scalar(obj)) {
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (nb == nullptr || nb->nb_bool == nullptr) {
      std::string msg = "object of type '" + type_qualname(obj) + "' does not define a '__bool__' conversion";
      raise_utf8(PyExc_TypeError, msg);
      return Conv::Failed;
    }
    int truth = nb->nb_bool(obj);
    if (truth < 0) return Conv::Failed;
    out = truth != 0;
    return Conv::Ok;
  }
  raise_cannot_convert(obj, kKindBool);
  return Conv::Failed;
}

Conv open_sequence(PyObject* obj, size_t& capacity_hint) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, kStrRefusal);
    return Conv::Failed;
  }
  if (!PySequence_Check(obj)) {
    raise_cannot_convert(obj, kKindSequence);
    return Conv::Failed;
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    PyErr_Clear();
    n = 0;
  }
  capacity_hint = std::min(static_cast<size_t>(n), kMaxCapacityHint);
  return Conv::Ok;
}

Conv check_pair_tuple(PyObject* obj) {
  if (!PyTuple_Check(obj)) {
    raise_cannot_convert(obj, kKindTuple);
    return Conv::Failed;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(obj);
  if (n != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", n);
    return Conv::Failed;
  }
  return Conv::Ok;
}

Conv convert_matrix(PyObject* obj, Float32MatrixView& out, CallScope& scope) {
  int found = read_float32_matrix(obj, out);
  if (found < 0) return Conv::Failed;
  if (found == 0) {
    raise_cannot_convert(obj, kKindArray);
    return Conv::Failed;
  }
  scope.hold(obj);  // the view reads the array's memory until the call ends
  return Conv::Ok;
}

Conv convert_dict(PyObject* obj, DictArg& out) {
  if (!PyDict_Check(obj)) {
    raise_cannot_convert(obj, kKindDict);
    return Conv::Failed;
  }
  out.keys.clear();
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string k;
    Conv st = convert_str(key, k);
    if (st != Conv::Ok) return st;
    out.keys.push_back(std::move(k));
  }
  return Conv::Ok;
}

Conv convert_byte_list(PyObject* obj, std::vector<uint8_t>& out) {
  if (PyBytes_CheckExact(obj)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    out.assign(p, p + PyBytes_GET_SIZE(obj));
    return Conv::Ok;
  }
  if (PyByteArray_CheckExact(obj)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
    out.assign(p, p + PyByteArray_GET_SIZE(obj));
    return Conv::Ok;
  }
  size_t hint = 0;
  Conv st = open_sequence(obj, hint);
  if (st != Conv::Ok) return st;
  out.clear();
  out.reserve(hint);
  const bool is_list = PyList_CheckExact(obj);
  if (is_list || PyTuple_CheckExact(obj)) {
    // The size is read again at every step: an item's __index__ may change the list.
    InterruptPoll poll(kItemsPerInterruptPoll);
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj)); ++i) {
      if (poll.should_stop()) return Conv::FailedFinal;
      PyObject* borrowed = is_list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
      Py_INCREF(borrowed);
      PyRef item(borrowed);
      uint8_t b = 0;
      st = convert_u8(item.get(), b);
      if (st != Conv::Ok) return st;
      out.push_back(b);
    }
    return Conv::Ok;
  }
  PyRef iter(PyObject_GetIter(obj));
  if (!iter) return Conv::Failed;
  InterruptPoll poll(kItemsPerInterruptPoll);
  while (true) {
    if (poll.should_stop()) return Conv::FailedFinal;
    PyRef item(PyIter_Next(iter.get()));
    if (!item) break;
    uint8_t b = 0;
    st = convert_u8(item.get(), b);
    if (st != Conv::Ok) return st;
    out.push_back(b);
  }
  return PyErr_Occurred() ? Conv::Failed : Conv::Ok;
}

Conv convert_passage_counts(PyObject* obj, PassageCounts& out) {
  size_t hint = 0;
  Conv st = open_sequence(obj, hint);
  if (st != Conv::Ok) return st;
  out.values.clear();
  out.values.reserve(hint);
  PyRef iter(PyObject_GetIter(obj));
  if (!iter) return Conv::Failed;
  InterruptPoll poll(kItemsPerInterruptPoll);
  while (true) {
    if (poll.should_stop()) return Conv::FailedFinal;
    PyRef item(PyIter_Next(iter.get()));
    if (!item) break;
    uint64_t count = 0;
    st = convert_u64(item.get(), count);
    if (st != Conv::Ok) return st;
    out.values.push_back(count);
  }
  // An iterator that ends with an error passes it on as it is, without the parameter prefix.
  return PyErr_Occurred() ? Conv::FailedFinal : Conv::Ok;
}

}  // namespace zir::binding
