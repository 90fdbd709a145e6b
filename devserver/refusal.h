// A refusal is the server's answer to a request it won't carry out: an HTTP
// status with the error envelope's code, message and optional details.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "base/json.h"

namespace kiv::devserver {

struct Refusal {
  int status = 400;
  std::string code;
  std::string message;
  Json details;  // null when there are none
};

template <class T>
using Outcome = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(int status, std::string code, std::string message,
                                       Json details = nullptr) {
  return std::unexpected(Refusal{status, std::move(code), std::move(message), std::move(details)});
}
inline auto badRequest(std::string message) {
  return refuse(400, "bad_request", std::move(message));
}
inline auto unauthorized(std::string message) {
  return refuse(401, "unauthorized", std::move(message));
}
inline auto forbidden(std::string message) { return refuse(403, "forbidden", std::move(message)); }
inline auto notFound(std::string message) { return refuse(404, "not_found", std::move(message)); }

}  // namespace kiv::devserver

// Returns the refusal of an Outcome-valued expression, or binds its value.
#define DS_CONCAT_INNER(a, b) a##b
#define DS_CONCAT(a, b) DS_CONCAT_INNER(a, b)
#define DS_ASSIGN(decl, expr) DS_ASSIGN_IMPL(DS_CONCAT(ds_res_, __LINE__), decl, expr)
#define DS_ASSIGN_IMPL(tmp, decl, expr)                      \
  auto tmp = (expr);                                         \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define DS_TRY(expr)                                                  \
  do {                                                                \
    if (auto ds_res_ = (expr); !ds_res_) {                            \
      return std::unexpected(std::move(ds_res_).error());             \
    }                                                                 \
  } while (0)
