/*
 * Holds the two payloads behind the error factories, a plain text and a text with a cause, and the
 * walk that looks for a fixed error value along a chain of causes.
 */
#include "base/error.h"

namespace kiv {
namespace {

class textError final : public ErrorInfo {
 public:
  explicit textError(std::string msg) : msg_(std::move(msg)) {}
  std::string message() const override { return msg_; }

 private:
  std::string msg_;
};

class wrapped final : public ErrorInfo {
 public:
  wrapped(std::string msg, Error cause) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string message() const override { return msg_; }
  const Error* cause() const override { return &cause_; }

 private:
  std::string msg_;
  Error cause_;
};

}  // namespace

Error newError(std::string message) {
  return Error(std::make_shared<const textError>(std::move(message)));
}

Error wrapError(std::string message, Error cause) {
  return Error(std::make_shared<const wrapped>(std::move(message), std::move(cause)));
}

bool is(const Error& err, const Error& target) {
  // The walk below stops before a null Error, so a null target has to be answered here: it matches
  // only success.
  if (!target) return !err;
  for (const Error* e = &err; e && *e; e = e->unwrap()) {
    if (*e == target) return true;
  }
  return false;
}

}  // namespace kiv
