// Conversion of method results into Python objects:
//   void / Status                      None
//   bool                               True / False
//   unsigned and signed integers       int
//   float / double                     float (a 32-bit score is widened)
//   std::string                        str (must be valid UTF-8)
//   std::optional<T>                   T's object or None
//   std::vector<T>                     list
//   std::pair / std::tuple             tuple (three counts: 3-tuple of int)
//   maps with std::string keys         dict with str keys, in the map's iteration order
//   SearchHit                          (str, float) tuple
//   Float32Matrix, rank-2 Tensor       two-dimensional float32 NumPy array
//   CheckedArray                       the same array; see below for its failure
// Each function gives a new reference, or nullptr with a Python exception set (the frame turns
// that into the internal-fault exception, except for a CheckedArray's own error).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/numpy_bridge.h"
#include "binding/py_ref.h"
#include "binding/python_errors.h"
#include "common/error.h"
#include "common/search_hit.h"
#include "engine/float_matrix.h"
#include "tensor/tensor.h"

namespace zir::binding {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_pair : std::false_type {};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T> struct is_tuple : std::false_type {};
template <class... T> struct is_tuple<std::tuple<T...>> : std::true_type {};

template <class T>
concept StringKeyedMap = requires {
  typename T::key_type;
  typename T::mapped_type;
} && std::is_same_v<typename T::key_type, std::string>;

PyObject* text_to_python(const std::string& s);

// A matrix result whose array, when NumPy cannot build it (no memory for it, for one), fails the
// call with the ordinary exception of `failure` and the message "Array error: " + NumPy's text,
// not with the internal-fault exception: a result too large for memory is the caller's problem
// to handle, not a broken invariant. A matrix whose data does not match its shape still is one.
struct CheckedArray {
  Float32Matrix matrix;
  ErrorKind failure = ErrorKind::Runtime;
};
inline constexpr std::string_view kArrayErrorPrefix = "Array error: ";

inline Result<CheckedArray> checked_array(Result<Float32Matrix> matrix, ErrorKind failure) {
  if (!matrix) return matrix.take_error();
  return CheckedArray{std::move(matrix.value()), failure};
}

// Whether a failed conversion of T leaves the error the caller should see (so the frame must not
// turn it into the internal-fault exception).
template <class T> inline constexpr bool reports_own_conversion_error = std::is_same_v<T, CheckedArray>;

// Pauses the cyclic garbage collector while a large result is built: creating many container
// objects in a row (tuples, lists) otherwise starts a collection every few hundred of them, each
// walking the growing result. The collection is deferred, not skipped.
class GcPause {
 public:
  explicit GcPause(bool pause);
  ~GcPause();
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool resume_ = false;
};
inline constexpr size_t kGcPauseItems = 1024;  // results shorter than this convert as they are
// A list of ints 0..255 (a packed vector), built from the interpreter's shared small ints.
PyObject* byte_list_to_python(const std::vector<uint8_t>& bytes);

template <class T>
PyObject* to_python(const T& value);

namespace detail {
template <class Tuple, size_t... I>
PyObject* tuple_to_python(const Tuple& t, std::index_sequence<I...>) {
  PyRef out(PyTuple_New(sizeof...(I)));
  if (!out) return nullptr;
  bool ok = true;
  ((ok = ok && [&] {
     PyObject* item = to_python(std::get<I>(t));
     if (item == nullptr) return false;
     PyTuple_SET_ITEM(out.get(), I, item);
     return true;
   }()),
   ...);
  return ok ? out.release() : nullptr;
}
}  // namespace detail

template <class T>
PyObject* to_python(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return PyBool_FromLong(value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return PyLong_FromLongLong(static_cast<long long>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return PyFloat_FromDouble(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return text_to_python(value);
  } else if constexpr (std::is_same_v<T, SearchHit>) {
    return detail::tuple_to_python(std::make_tuple(value.doc_id, value.score), std::make_index_sequence<2>{});
  } else if constexpr (std::is_same_v<T, Float32Matrix>) {
    if (value.data.size() != value.rows * value.cols) {
      PyErr_SetString(PyExc_SystemError, "matrix result: data size does not match its shape");
      return nullptr;
    }
    return new_float32_matrix(value.data.data(), value.rows, value.cols);
  } else if constexpr (std::is_same_v<T, CheckedArray>) {
    const Float32Matrix& m = value.matrix;
    if (m.data.size() != m.rows * m.cols) {
      raise_internal_fault("matrix result: data size does not match its shape");
      return nullptr;
    }
    PyObject* out = new_float32_matrix(m.data.data(), m.rows, m.cols);
    if (out == nullptr) convert_pending_error_to(value.failure, kArrayErrorPrefix);
    return out;
  } else if constexpr (std::is_same_v<T, Tensor>) {
    if (value.rank() != 2) {
      PyErr_SetString(PyExc_SystemError, "matrix result: tensor is not two-dimensional");
      return nullptr;
    }
    return new_float32_matrix(value.data(), value.dim(0), value.dim(1));
  } else if constexpr (is_optional<T>::value) {
    if (!value.has_value()) Py_RETURN_NONE;
    return to_python(*value);
  } else if constexpr (is_pair<T>::value || is_tuple<T>::value) {
    return detail::tuple_to_python(value, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return byte_list_to_python(value);
  } else if constexpr (is_vector<T>::value) {
    using Item = typename T::value_type;
    constexpr bool items_are_containers = is_pair<Item>::value || is_tuple<Item>::value || is_vector<Item>::value ||
                                          std::is_same_v<Item, SearchHit>;
    GcPause pause(items_are_containers && value.size() >= kGcPauseItems);
    PyRef out(PyList_New(static_cast<Py_ssize_t>(value.size())));
    if (!out) return nullptr;
    for (size_t i = 0; i < value.size(); ++i) {
      PyObject* item = to_python(value[i]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
    }
    return out.release();
  } else if constexpr (StringKeyedMap<T>) {
    PyRef out(PyDict_New());
    if (!out) return nullptr;
    for (const auto& [k, v] : value) {
      PyRef key(text_to_python(k));
      if (!key) return nullptr;
      PyRef item(to_python(v));
      if (!item) return nullptr;
      if (PyDict_SetItem(out.get(), key.get(), item.get()) < 0) return nullptr;
    }
    return out.release();
  } else {
    static_assert(sizeof(T) == 0, "no Python conversion for this result type");
    return nullptr;
  }
}

}  // namespace zir::binding
