// Slot filling of the call frame with its exact failure messages, and the text-signature
// docstrings of method descriptors.
#include "binding/call_signature.h"

#include <charconv>
#include <cstring>
#include <set>

#include "binding/python_errors.h"

namespace zir::binding {

namespace {

// Spells a default the way the text signature shows it: None for a None default, True or False, a
// decimal integer, a float, or a string between single quotes.
std::string render_default(const Param& p) {
  if (p.kind == Param::Kind::OptionalNone) return "None";
  if (auto b = std::get_if<bool>(&p.literal)) return *b ? "True" : "False";
  if (auto i = std::get_if<int64_t>(&p.literal)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&p.literal)) {
    char buf[64];
    // std::to_chars with no format gives the shortest text that reads back as the same double, so
    // 10.0 becomes "10" and 0.1 becomes "0.1".
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    std::string s(buf, r.ptr);
    // A result with no '.', exponent or 'n' ("10") gets ".0" so it still reads as a float, giving
    // "10.0"; "1e+20", "inf" and "nan" already contain one of those characters and stay as they
    // are.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
  }
  std::string out = "'";
  out += std::get<std::string>(p.literal);
  out += "'";
  return out;
}

// Builds the message from the required count and the parameter count. Required 1 of 3 with 4 given
// gives "... takes from 1 to 3 positional arguments but 4 were given"; with none optional it reads
// "takes 2 positional arguments". "was" only appears for 1 given, which can only exceed a spec
// with no parameters.
void raise_too_many_positional(const CallSpec& spec, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  std::string msg = spec.message_name;
  if (spec.required == spec.params.size()) {
    msg += " takes " + std::to_string(spec.params.size()) + " positional arguments but ";
  } else {
    msg += " takes from " + std::to_string(spec.required) + " to " + std::to_string(spec.params.size()) +
           " positional arguments but ";
  }
  msg += std::to_string(given) + " " + verb + " given";
  raise_utf8(PyExc_TypeError, msg);
}

void raise_keyword_error(const CallSpec& spec, const char* what, PyObject* keyword) {
  // Formatted by the interpreter so that names which are not valid UTF-8 (lone surrogates)
  // still appear as given.
  PyErr_Format(PyExc_TypeError, "%s %s '%U'", spec.message_name.c_str(), what, keyword);
}

// Index of the parameter named `keyword`, or -1. Names are compared exactly as UTF-8 text.
Py_ssize_t find_param(const CallSpec& spec, PyObject* keyword) {
  Py_ssize_t len = 0;
  // A key that is not a str, or a str that cannot be encoded as UTF-8, gets no name here. The
  // lookup then reports it as an unexpected keyword.
  const char* name = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &len) : nullptr;
  if (name == nullptr) {
    PyErr_Clear();  // not encodable: it matches no parameter
    return -1;
  }
  for (size_t i = 0; i < spec.params.size(); ++i) {
    const std::string& p = spec.params[i].name;
    // The lengths are compared before the bytes so that memcmp never reads past the shorter name.
    if (p.size() == static_cast<size_t>(len) && std::memcmp(p.data(), name, p.size()) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

// A slot is already filled when a positional argument or an earlier keyword reached it. For
// example, f(1, a=2) with `a` as the first parameter fails with "multiple values".
bool place_keyword(const CallSpec& spec, PyObject* keyword, PyObject* value, PyObject** slots) {
  Py_ssize_t i = find_param(spec, keyword);
  if (i < 0) {
    raise_keyword_error(spec, "got an unexpected keyword argument", keyword);
    return false;
  }
  if (slots[i] != nullptr) {
    raise_keyword_error(spec, "got multiple values for argument", keyword);
    return false;
  }
  slots[i] = value;
  return true;
}

bool check_missing(const CallSpec& spec, Py_ssize_t nargs, PyObject** slots) {
  // Only required parameters at or past the positional count can be empty. Parameters after
  // `required` have defaults, and the earlier ones were filled positionally.
  if (static_cast<size_t>(nargs) >= spec.required) return true;
  std::vector<const std::string*> missing;
  for (size_t i = static_cast<size_t>(nargs); i < spec.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(&spec.params[i].name);
  }
  if (missing.empty()) return true;
  std::string msg = spec.message_name + " missing " + std::to_string(missing.size()) + " required positional " +
                    (missing.size() == 1 ? "argument" : "arguments") + ": ";
  // The names are joined the way the interpreter joins them: two give "'a' and 'b'", and three
  // give "'a', 'b', and 'c'", because a comma is added before each separator only when more than
  // two are missing.
  for (size_t k = 0; k < missing.size(); ++k) {
    if (k > 0) {
      if (missing.size() > 2) msg += ",";
      msg += k + 1 == missing.size() ? " and " : " ";
    }
    msg.append("'").append(*missing[k]).append("'");
  }
  raise_utf8(PyExc_TypeError, msg);
  return false;
}

}  // namespace

// `error` is overwritten on each malformation, so it ends up holding the last one found. The spec
// is returned either way. `required` counts only the Required parameters before the first optional
// one.
CallSpec make_call_spec(std::string message_name, std::vector<Param> params, std::string& error) {
  CallSpec spec;
  spec.message_name = std::move(message_name);
  std::set<std::string> seen;
  bool optional_seen = false;
  for (const Param& p : params) {
    if (!seen.insert(p.name).second) error = spec.message_name + ": parameter '" + p.name + "' appears twice";
    if (p.kind == Param::Kind::Required) {
      if (optional_seen) {
        error = spec.message_name + ": required parameter '" + p.name + "' follows an optional one";
      } else {
        ++spec.required;
      }
    } else {
      optional_seen = true;
    }
  }
  spec.params = std::move(params);
  return spec;
}

// The "--" line after the signature follows the interpreter's text-signature convention, so
// inspect.signature can read the parameters from the docstring. For example, "recall", "$self" and
// b=10 give "recall($self, a, b=10)".
std::string signature_doc(const std::string& name, const char* self_marker, const std::vector<Param>& params,
                          const std::string& description) {
  std::string doc = name + "(";
  bool first = true;
  if (self_marker != nullptr && *self_marker != '\0') {
    doc += self_marker;
    first = false;
  }
  for (const Param& p : params) {
    if (!first) doc += ", ";
    first = false;
    doc += p.name;
    if (p.kind != Param::Kind::Required) doc.append("=").append(render_default(p));
  }
  doc += ")\n--\n\n";
  doc += description;
  return doc;
}

bool fill_slots_vectorcall(const CallSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** slots) {
  const size_t n = spec.params.size();
  // Clearing every slot first lets nullptr mean "absent" for place_keyword, check_missing and the
  // defaults applied later.
  for (size_t i = 0; i < n; ++i) slots[i] = nullptr;
  // This check runs before any copy so that positional arguments never write past the `slots`
  // array.
  if (static_cast<size_t>(nargs) > n) {
    raise_too_many_positional(spec, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In the vectorcall protocol the keyword values follow the positional ones in `args`, so the
      // value of keyword k sits at args[nargs + k].
      if (!place_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
    }
  }
  return check_missing(spec, nargs, slots);
}

bool fill_slots_tuple(const CallSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots) {
  const size_t n = spec.params.size();
  for (size_t i = 0; i < n; ++i) slots[i] = nullptr;
  // A call with no positional arguments may pass `args` as nullptr.
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<size_t>(nargs) > n) {
    raise_too_many_positional(spec, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // Dict keywords can carry a key that is not a str. This key gets the interpreter's own
      // message instead of the unexpected-keyword one.
      if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
      }
      if (!place_keyword(spec, key, value, slots)) return false;
    }
  }
  return check_missing(spec, nargs, slots);
}

}  // namespace zir::binding
