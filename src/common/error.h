// Error values: a failure inside the engine is a value with a kind and a message; the binding
// layer turns the kind into the matching Python exception. Internal faults (broken invariants)
// are C++ exceptions instead, and surface in Python as the internal-fault exception.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zir {

enum class ErrorKind { Runtime, Value, Type, Overflow };

struct Error {
  ErrorKind kind = ErrorKind::Runtime;
  std::string message;

  static Error runtime(std::string msg) { return {ErrorKind::Runtime, std::move(msg)}; }
  static Error value(std::string msg) { return {ErrorKind::Value, std::move(msg)}; }
  static Error type(std::string msg) { return {ErrorKind::Type, std::move(msg)}; }
  static Error overflow(std::string msg) { return {ErrorKind::Overflow, std::move(msg)}; }
};

// Either a T or an Error. Result<void> carries only success or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  Error&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }
  Error&& take_error() { return std::move(error_); }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace zir
