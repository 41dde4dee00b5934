// Error values and results.
//
// An `Error` carries a message and a kind (the cause that callers may want
// to recognise: cancellation, time-out, database, invalid input, ...).
// Wrapping puts the outer context first: "failed to x: " + cause. Nothing
// is thrown across module boundaries; operations return `Result<T>` or
// `Status` (= `Result<void>`). All types here are plain values and are
// safe to copy between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace nalu {

enum class ErrorKind {
  kOther,
  kCancelled,       // the caller's context was cancelled
  kTimedOut,        // a deadline passed
  kDatabase,        // the database server answered with an error
  kConnection,      // the database or a peer could not be reached
  kInvalidInput,    // bad input from outside
  kNoRows,          // a query that must return a row returned none
  kNotImplemented,  // the operation exists but is not implemented
  kEndOfInput,      // input ended early ("EOF")
  kNoChange,        // the requested state holds already; nothing was done
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // SQLSTATE code of a database error ("" for other errors).
  const std::string& sqlstate() const { return sqlstate_; }
  Error& set_sqlstate(std::string code) {
    sqlstate_ = std::move(code);
    return *this;
  }

  // Returns "<context>: <message>" with the same kind and SQLSTATE.
  Error Wrap(std::string_view context) const {
    Error e(std::string(context) + ": " + message_, kind_);
    e.sqlstate_ = sqlstate_;
    return e;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_;
  std::string sqlstate_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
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

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace nalu
