// Error and Result: every operation returns one; no exceptions cross module boundaries.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace korvane {

// Kinds a caller may test for; most errors are just text.
enum class ErrKind { Other, NotFound, Cancelled, Timeout, Exit };

struct Error {
  std::string message;
  ErrKind kind = ErrKind::Other;
  std::shared_ptr<const Error> cause;  // kept by wrap(), like %w
  int code = 0;                        // errno, or an exit status for ErrKind::Exit

  Error() = default;
  explicit Error(std::string msg, ErrKind k = ErrKind::Other, int c = 0)
      : message(std::move(msg)), kind(k), code(c) {}

  const std::string& text() const { return message; }
  // True when this error or any cause has the kind.
  bool is(ErrKind k) const;
  // prefix + ": "-less wrapper: the new message is prefix + cause text + suffix,
  // and the cause stays attached.
  static Error wrap(std::string prefix, const Error& cause, std::string suffix = {});
};

Error errnoError(const std::string& what, int err);  // "what: strerror"

template <class T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}                    // NOLINT
  Result(Error e) : v_(std::move(e)) {}                // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }
  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::make_shared<Error>(std::move(e))) {}  // NOLINT
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::shared_ptr<Error> err_;
};

using Status = Result<void>;

// A value together with an error, for the operations that hand back what they
// could read beside the failure (a partly decoded record, a command's output).
template <class T>
struct WithError {
  T value{};
  Status status;
  bool ok() const { return status.ok(); }
};

}  // namespace korvane
