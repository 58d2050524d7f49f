// Error values and Result<T>.
//
// Errors travel as values beside results; no exception crosses a layer boundary. An Error is a
// cheap, immutable handle: copying it shares the same representation, which is what gives shared
// errors (ErrConnClosed, the context errors) their identity. A layer that adds context wraps the
// error ("decode envelope: <cause>") and the cause stays reachable through cause() and Is().
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace ovrin {

// Typed data that an error may carry besides its text (for example an HTTP status code). Derive
// from it and read it back with Error::detail<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A new error with its own identity, the given text and no cause.
  explicit Error(std::string message);

  // A new error whose text is "<context>: <cause text>" and whose cause is `cause`.
  static Error Wrap(std::string_view context, const Error& cause);

  // A new error with the given text that carries `detail`.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);

  const std::string& message() const { return rep_->message; }

  // The wrapped error, if this error wraps one.
  std::optional<Error> cause() const;

  // True when this error or any error it wraps (transitively) is `target` itself: identity, not
  // equal text. Two errors made separately with the same text are not the same error.
  bool Is(const Error& target) const;

  // The detail of this error (not of its causes) when it is of type T, else nullptr.
  template <class T>
  const T* detail() const {
    return dynamic_cast<const T*>(rep_->detail.get());
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// A value of type T or an Error. Result<void> carries only the error, if any.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

inline Result<void> Ok() { return {}; }

}  // namespace ovrin

// Early returns for functions that return a Result (of any type).
//
//   RETURN_IF_ERROR(DecodeString(v, "name", out.Name));
//   ASSIGN_OR_RETURN(auto body, ReadBody(n));        // body is the value, not the Result
//   ASSIGN_OR_RETURN(record.Time, ParseRFC3339(t));  // any assignable target
//
// The error is returned unchanged; to add context, test the Result and Error::Wrap by hand.
// ASSIGN_OR_RETURN expands to more than one statement: do not use it as the body of an
// unbraced if or loop.
#define RETURN_IF_ERROR(expr)                                                  \
  do {                                                                         \
    if (auto ovrin_status_ = (expr); !ovrin_status_.ok()) {                    \
      return ovrin_status_.error();                                            \
    }                                                                          \
  } while (false)

#define ASSIGN_OR_RETURN(lhs, expr) \
  OVRIN_ASSIGN_OR_RETURN_IMPL_(OVRIN_RESULT_NAME_(ovrin_result_, __LINE__), lhs, expr)

#define OVRIN_RESULT_NAME_INNER_(a, b) a##b
#define OVRIN_RESULT_NAME_(a, b) OVRIN_RESULT_NAME_INNER_(a, b)
#define OVRIN_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr) \
  auto result = (expr);                                 \
  if (!result.ok()) return result.error();              \
  lhs = std::move(result).value()
