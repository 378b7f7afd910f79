// Method descriptors of the call frame (parameter names, required count, defaults, message
// name, text-signature docstring) and the filling of parameter slots from positional and
// keyword arguments. Slot filling never converts values.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace zir::binding {

// A parameter's default: none (required), None (the parameter is optional and its C++ type is
// std::optional<T>), or a literal value used when the argument is absent.
using DefaultLiteral = std::variant<bool, int64_t, double, std::string>;

struct Param {
  enum class Kind { Required, OptionalNone, Literal };
  std::string name;
  Kind kind = Kind::Required;
  DefaultLiteral literal{false};
};

// A required parameter.
inline Param arg(const char* name) { return Param{name, Param::Kind::Required, false}; }

// A parameter with a literal default: arg("top_k", 10), arg("normalize", true).
template <class T>
Param arg(const char* name, T default_value) {
  if constexpr (std::is_same_v<T, bool>) {
    return Param{name, Param::Kind::Literal, default_value};
  } else if constexpr (std::is_integral_v<T>) {
    return Param{name, Param::Kind::Literal, static_cast<int64_t>(default_value)};
  } else if constexpr (std::is_floating_point_v<T>) {
    return Param{name, Param::Kind::Literal, static_cast<double>(default_value)};
  } else {
    return Param{name, Param::Kind::Literal, std::string(default_value)};
  }
}

// A parameter whose default is None (the body receives std::optional<T>).
inline Param opt(const char* name) { return Param{name, Param::Kind::OptionalNone, false}; }

// Everything slot filling and its messages need about one callable.
struct CallSpec {
  std::string message_name;  // "ZirEngine.recall()", "ZirEngine.__new__()"
  std::vector<Param> params;
  size_t required = 0;       // leading parameters without a default
};

// Builds a CallSpec; `error` receives a description when the parameter list is malformed
// (a required parameter after an optional one, a repeated name).
CallSpec make_call_spec(std::string message_name, std::vector<Param> params, std::string& error);

// "name($self, a, b=10, c=None)\n--\n\n" + description (self_marker empty: "name(a, ...)").
std::string signature_doc(const std::string& name, const char* self_marker, const std::vector<Param>& params,
                          const std::string& description);

// Fills `slots` (spec.params.size() entries, set to nullptr first; entries become borrowed
// references) from a vectorcall argument array and its keyword-name tuple. Returns false with
// the frame's TypeError set.
bool fill_slots_vectorcall(const CallSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** slots);

// The same from a positional tuple and a keyword dict (either may be nullptr), as the
// object-creation slot receives them.
bool fill_slots_tuple(const CallSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots);

}  // namespace zir::binding
