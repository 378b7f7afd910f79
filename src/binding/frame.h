// The call frame's generic steps, as templates over a method body (a captureless lambda):
// argument conversion with defaults, the body call with C++ exceptions turned into the
// internal-fault exception, and result / error-value conversion. Slot filling, the receiver
// check and the borrow are done by the callers (method_registry.h, engine_object.cpp).
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/arg_convert.h"
#include "binding/call_signature.h"
#include "binding/numpy_bridge.h"
#include "binding/python_errors.h"
#include "binding/result_convert.h"
#include "common/error.h"

namespace zir::binding {

// ---- body signature ------------------------------------------------------------------------

template <class F>
struct BodyTraits : BodyTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct BodyTraits<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct BodyTraits<R (C::*)(A...)> : BodyTraits<R (C::*)(A...) const> {};

template <class T> struct is_result : std::false_type {};
template <class T> struct is_result<Result<T>> : std::true_type {};

// Decayed parameter types of a tuple of parameter types, dropping the first `skip`.
template <size_t Skip, class Tuple>
struct ValueTuple;
template <class... A>
struct ValueTuple<0, std::tuple<A...>> {
  using type = std::tuple<std::remove_cvref_t<A>...>;
};
template <size_t Skip, class First, class... A>
  requires(Skip > 0)
struct ValueTuple<Skip, std::tuple<First, A...>> {
  using type = typename ValueTuple<Skip - 1, std::tuple<A...>>::type;
};

// ---- defaults ------------------------------------------------------------------------------

// The literal default of a parameter as the body's type; false when it does not fit.
template <class T>
bool literal_as(const DefaultLiteral& lit, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (auto b = std::get_if<bool>(&lit)) return out = *b, true;
  } else if constexpr (std::is_integral_v<T>) {
    if (auto i = std::get_if<int64_t>(&lit)) {
      if (!std::in_range<T>(*i)) return false;
      return out = static_cast<T>(*i), true;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (auto d = std::get_if<double>(&lit)) return out = static_cast<T>(*d), true;
    if (auto i = std::get_if<int64_t>(&lit)) return out = static_cast<T>(*i), true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (auto s = std::get_if<std::string>(&lit)) return out = *s, true;
  }
  return false;
}

// Checks that each parameter's default form matches the body's type: None defaults take
// std::optional<T>, literal defaults a type the literal fits, required ones a plain type.
template <class Values>
std::string check_param_types(const CallSpec& spec) {
  std::string error;
  if (std::tuple_size_v<Values> != spec.params.size()) {
    return spec.message_name + ": " + std::to_string(spec.params.size()) + " parameters declared but the body takes " +
           std::to_string(std::tuple_size_v<Values>);
  }
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using T = std::tuple_element_t<I, Values>;
          const Param& p = spec.params[I];
          const bool optional = is_optional<T>::value;
          bool fits = true;
          if (p.kind == Param::Kind::OptionalNone) {
            fits = optional;
          } else if (optional) {
            fits = false;
          } else if (p.kind == Param::Kind::Literal) {
            if constexpr (!is_optional<T>::value) {
              T probe{};
              fits = literal_as(p.literal, probe);
            }
          }
          if (!fits && error.empty()) {
            error = spec.message_name + ": parameter '" + p.name + "' does not match the body's parameter type";
          }
        }(),
        ...);
  }(std::make_index_sequence<std::tuple_size_v<Values>>{});
  return error;
}

// ---- argument conversion -------------------------------------------------------------------

template <class T>
bool convert_slot(const Param& param, PyObject* slot, T& out, CallScope& scope) {
  Conv st;
  if constexpr (is_optional<T>::value) {
    if (slot == nullptr || slot == Py_None) {
      out.reset();
      return true;
    }
    out.emplace();
    st = ArgConverter<typename T::value_type>::convert(slot, *out, scope);
  } else {
    if (slot == nullptr) {
      if (!literal_as(param.literal, out)) {  // excluded by check_param_types at registration
        raise_internal_fault("default of parameter '" + param.name + "' does not fit its type");
        return false;
      }
      return true;
    }
    st = ArgConverter<T>::convert(slot, out, scope);
  }
  if (st == Conv::Ok) return true;
  if (st == Conv::Failed) rewrite_argument_error(param.name);
  return false;
}

// Re-reads an array view after all conversions: Python code run by a later parameter's
// conversion (__index__, __float__, a custom sequence) may have reshaped or resized the array,
// and the body must never read through a stale view.
template <class T>
bool refresh_view(const Param& param, PyObject* slot, T& value) {
  Float32MatrixView* view = nullptr;
  if constexpr (std::is_same_v<T, Float32MatrixView>) {
    view = &value;
  } else if constexpr (std::is_same_v<T, std::optional<Float32MatrixView>>) {
    if (value.has_value()) view = &*value;
  }
  if (view == nullptr) return true;
  const int found = read_float32_matrix(slot, *view);
  if (found == 1) return true;
  if (found == 0) raise_cannot_convert(slot, kKindArray);
  rewrite_argument_error(param.name);
  return false;
}

template <class T> inline constexpr bool is_view_kind =
    std::is_same_v<T, Float32MatrixView> || std::is_same_v<T, std::optional<Float32MatrixView>>;

// Converts every slot in parameter order; stops at the first failure (exception set).
template <class Values>
bool convert_slots(const CallSpec& spec, PyObject* const* slots, Values& values, CallScope& scope) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    if (!(convert_slot(spec.params[I], slots[I], std::get<I>(values), scope) && ...)) return false;
    constexpr size_t views = (size_t{is_view_kind<std::tuple_element_t<I, Values>>} + ... + 0);
    if constexpr (views > 0 && sizeof...(I) > 1) {
      return (refresh_view(spec.params[I], slots[I], std::get<I>(values)) && ...);
    }
    return true;
  }(std::make_index_sequence<std::tuple_size_v<Values>>{});
}

// ---- results -------------------------------------------------------------------------------

template <class T>
PyObject* result_object(const T& value) {
  PyObject* out = to_python(value);
  if constexpr (!reports_own_conversion_error<T>) {
    if (out == nullptr) convert_pending_error_to_internal_fault();
  }
  return out;
}

// What a body gave: its outcome, or Done for a body that returns nothing.
struct Done {};

// Runs `call` (which returns the body's outcome) and keeps what it gave, so that the outcome can
// be turned into Python objects after the engine's borrow is released.
template <class Call>
auto invoke_body(Call&& call) {
  if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
    call();
    return Done{};
  } else {
    return call();
  }
}

// Turns what a body gave (Result<T>, Status, a plain value or Done) into the call's outcome. A
// Python exception already pending was raised by Python code that the call ran (a signal
// handler reached through an interruption check): it ends the call as itself.
template <class R>
PyObject* finish(R& outcome) {
  if (PyErr_Occurred()) return nullptr;
  if constexpr (std::is_same_v<R, Done>) {
    Py_RETURN_NONE;
  } else if constexpr (std::is_same_v<R, Status>) {
    if (!outcome.ok()) {
      raise_error(outcome.error());
      return nullptr;
    }
    Py_RETURN_NONE;
  } else if constexpr (is_result<R>::value) {
    if (!outcome.ok()) {
      raise_error(outcome.error());
      return nullptr;
    }
    return result_object(outcome.value());
  } else {
    return result_object(outcome);
  }
}

template <class Call>
PyObject* run_body(Call&& call) {
  auto outcome = invoke_body(std::forward<Call>(call));
  return finish(outcome);
}

// Whether a parameter or result type holds NumPy arrays (its conversion needs the NumPy C API).
template <class T>
struct uses_numpy : std::bool_constant<std::is_same_v<T, Float32MatrixView> || std::is_same_v<T, Float32Matrix> ||
                                       std::is_same_v<T, CheckedArray> || std::is_same_v<T, Tensor>> {};
template <class T> struct uses_numpy<std::optional<T>> : uses_numpy<T> {};
template <class T> struct uses_numpy<Result<T>> : uses_numpy<T> {};
template <class T, class A> struct uses_numpy<std::vector<T, A>> : uses_numpy<T> {};
template <class A, class B> struct uses_numpy<std::pair<A, B>> : std::disjunction<uses_numpy<A>, uses_numpy<B>> {};
template <class... T> struct uses_numpy<std::tuple<T...>> : std::disjunction<uses_numpy<T>...> {};

// Every way a C++ exception could leave a frame step ends here: it becomes the internal-fault
// exception and the interpreter goes on.
template <class F>
PyObject* guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    PyErr_Clear();
    raise_internal_fault(e.what());
  } catch (...) {
    PyErr_Clear();
    raise_internal_fault("unknown C++ exception");
  }
  return nullptr;
}

}  // namespace zir::binding
