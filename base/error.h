// Errors are values. A null Error is success; anything else carries a
// message and, when it wraps another error, that cause.
//
// Two kinds of error are recognised through any depth of wrapping:
//  - fixed error values (namespace-scope constants made with newError),
//    compared by identity with is();
//  - error records (structs deriving from ErrorInfo), found by type with
//    as<T>().
//
// Wrapping writes "context: cause"; see errorf in base/format.h.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kiv {

class Error;

// The payload of a failure. Records that callers must recognise derive from
// this and override message() (and cause() when they wrap).
class ErrorInfo {
 public:
  virtual ~ErrorInfo() = default;
  virtual std::string message() const = 0;
  // The wrapped error, or nullptr. The pointer lives as long as this object.
  virtual const Error* cause() const { return nullptr; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}

  // True when this is a failure, as in `if (err) return err;`.
  explicit operator bool() const { return info_ != nullptr; }
  bool ok() const { return info_ == nullptr; }

  // The full message ("context: cause" for wrapped errors); empty on success.
  std::string message() const { return info_ ? info_->message() : std::string(); }

  const ErrorInfo* info() const { return info_.get(); }
  // The directly wrapped error, or nullptr.
  const Error* unwrap() const { return info_ ? info_->cause() : nullptr; }

  // Identity: two Errors are equal when they share one payload.
  friend bool operator==(const Error& a, const Error& b) { return a.info_ == b.info_; }

  // Drops an error on purpose; the call makes the decision visible.
  void ignore() const {}

 private:
  std::shared_ptr<const ErrorInfo> info_;
};

// A plain error with a fixed text. Each call makes a new identity, so fixed
// error values are `inline const Error errFoo = newError("...");`.
Error newError(std::string message);

// An error whose message is `message` and whose cause is `cause`; the message
// should already contain the cause's text (errorf does this for %w).
Error wrapError(std::string message, Error cause);

// True when err, or any error it wraps, is target (by identity).
bool is(const Error& err, const Error& target);

// The first error record of type T in err's chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  static_assert(std::is_base_of_v<ErrorInfo, T>);
  for (const Error* e = &err; e && *e; e = e->unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e->info())) return t;
  }
  return nullptr;
}

// Builds an Error holding the record rec:
//   apiErr e; e.Status = 404; return makeError(std::move(e));
template <class T>
  requires std::is_base_of_v<ErrorInfo, T>
Error makeError(T rec) {
  return Error(std::make_shared<const T>(std::move(rec)));
}

// Builds an Error holding T constructed from args:
//   return makeError<savePathError>(os, index, reason);
template <class T, class... A>
  requires(std::is_base_of_v<ErrorInfo, T> && std::is_constructible_v<T, A...> &&
           !(sizeof...(A) == 1 && (std::is_same_v<std::decay_t<A>, T> && ...)))
Error makeError(A&&... args) {
  return Error(std::make_shared<const T>(std::forward<A>(args)...));
}

// A value or an error. Never holds a null Error.
template <class T>
using Result = std::expected<T, Error>;

// A failure that converts to either an Error or any Result<T>, so that
// `return fail(err);` works in both kinds of function.
struct Failure {
  Error err;
  operator Error() && { return std::move(err); }
  template <class T>
  operator std::expected<T, Error>() && {
    return std::unexpected<Error>(std::move(err));
  }
};
inline Failure fail(Error e) { return Failure{std::move(e)}; }

}  // namespace kiv

// Returns the error of an expression that yields an Error, from a function
// that returns Error or Result<U>.
#define KIV_TRY(expr)                                 \
  do {                                                \
    if (::kiv::Error kiv_err_ = (expr)) {             \
      return ::kiv::fail(std::move(kiv_err_));        \
    }                                                 \
  } while (0)

#define KIV_CONCAT_INNER(a, b) a##b
#define KIV_CONCAT(a, b) KIV_CONCAT_INNER(a, b)

// `KIV_ASSIGN(auto x, f());` declares x from a Result, or returns its error
// from a function that returns Error or Result<U>.
#define KIV_ASSIGN(decl, expr) KIV_ASSIGN_IMPL(KIV_CONCAT(kiv_res_, __LINE__), decl, expr)
#define KIV_ASSIGN_IMPL(tmp, decl, expr)          \
  auto tmp = (expr);                              \
  if (!tmp) return ::kiv::fail(std::move(tmp).error()); \
  decl = std::move(*tmp)
