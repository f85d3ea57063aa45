// Errors as values.
//
// An `Error` is either empty (no error, like a nil error) or holds a message, an optional
// wrapped cause and an optional detail record. Functions that can fail return `Error`
// (nothing to give back) or `Result<T>` (a value or an error); nothing is thrown across a
// library's border.
//
//   if (auto err = db.open()) return Error("failed to open database: " + err.message(), err);
//
// `isError(err, target)` walks the cause chain looking for a sentinel (made with
// `Error::sentinel`) or the very same detail record; `asError<T>(err)` finds the first
// detail of type T in the chain (for typed errors such as an API error with a status code).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvane {

// Base of typed error details; derive and attach with `Error::withDetail`.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message);
  // A new error whose text is `message` (which as a rule already ends with the cause's
  // text, "step: cause") and which keeps `cause` for `isError`/`asError`.
  Error(std::string message, const Error& cause);

  // "prefix: cause" with the cause kept.
  static Error wrap(const std::string& prefix, const Error& cause);

  // A sentinel: an error that other errors can be tested against by identity.
  static Error sentinel(std::string message);

  // A copy of this error carrying a typed detail record.
  Error withDetail(std::shared_ptr<const ErrorDetail> detail) const;

  explicit operator bool() const { return state_ != nullptr; }
  bool ok() const { return state_ == nullptr; }

  const std::string& message() const {
    static const std::string empty;
    return state_ ? state_->message : empty;
  }
  // The wrapped cause, or an empty error.
  Error cause() const {
    Error e;
    if (state_) e.state_ = state_->cause;
    return e;
  }
  const ErrorDetail* detail() const { return state_ ? state_->detail.get() : nullptr; }

  // True when this error and `other` are the same error value (copies of one error).
  bool same(const Error& other) const { return state_ && state_ == other.state_; }

 private:
  struct State {
    std::string message;
    std::shared_ptr<State> cause;  // never changed after creation
    std::shared_ptr<const ErrorDetail> detail;
    bool sentinel = false;
  };
  std::shared_ptr<State> state_;

  friend bool isError(const Error& err, const Error& target);
  template <class T>
  friend const T* asError(const Error& err);
};

// True when `target` is `err` or one of its causes (by identity), or when both carry the
// same detail record.
inline bool isError(const Error& err, const Error& target) {
  if (!target) return !err;
  for (auto s = err.state_; s; s = s->cause) {
    if (s == target.state_) return true;
    if (target.state_->detail && s->detail == target.state_->detail) return true;
  }
  return false;
}

// The first detail record of type T in the cause chain, or nullptr.
template <class T>
const T* asError(const Error& err) {
  for (auto s = err.state_; s; s = s->cause) {
    if (auto* d = dynamic_cast<const T*>(s->detail.get())) return d;
  }
  return nullptr;
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}                 // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {             // NOLINT: implicit on purpose
    if (!error_) error_ = Error("unknown error");
  }

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

  T valueOr(T fallback) const { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace orvane
