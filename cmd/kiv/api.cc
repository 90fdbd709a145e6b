/*
 * Builds requests on the configured base address, sends them through one shared client and turns
 * each answer into JSON or an error. api() gets its URL from endpointURL and passes statuses from
 * 300 up to apiErrFrom; isClientUpdate can later find that error beneath others that wrap it.
 */
#include "cmd/kiv/api.h"

#include <memory>

#include "base/format.h"
#include "cmd/kiv/version.h"
#include "platform/env.h"

namespace kiv {

std::string apiBase() {
  std::string base = platform::getEnv("KIV_API_BASE");
  return base.empty() ? std::string(defaultAPIBase) : base;
}

Result<net::URL> endpointURL(std::string_view plainPath) {
  KIV_ASSIGN(net::URL u, net::parseURL(apiBase()));
  u.joinPath(plainPath);
  return u;
}

std::string apiErr::message() const {
  if (clientUpdate()) return errClientUpdate.message();
  return sprintf("HTTP %d %s: %s", Status, Code, Msg);
}

bool isClientUpdate(const Error& err) {
  if (is(err, errClientUpdate)) return true;
  // A 426 answer arrives as an apiErr, not as errClientUpdate itself, so each wrapped level is
  // checked for its type and status.
  for (const Error* e = &err; e && *e; e = e->unwrap()) {
    if (auto* a = dynamic_cast<const apiErr*>(e->info()); a && a->clientUpdate()) return true;
  }
  return false;
}

net::Client& apiClient() {
  static std::unique_ptr<net::Client> client = net::newClient({.maxBodyBytes = maxAnswerBytes});
  return *client;
}

Error apiErrFrom(int status, std::string_view body, bool tokenSent) {
  std::string code, msg;
  std::optional<Json> details;
  // A body that is not the envelope leaves the fields empty.
  if (auto parsed = parseJson(body)) {
    if (const Json* env = jsonField(*parsed, "error"); env && env->is_object()) {
      if (const Json* c = jsonField(*env, "code"); c && c->is_string()) code = c->get<std::string>();
      if (const Json* m = jsonField(*env, "message"); m && m->is_string()) msg = m->get<std::string>();
      if (const Json* d = jsonField(*env, "details"); d && d->is_object()) details = *d;
    }
  }
  // Also covers an envelope whose message is missing, empty or not a string; a code already read
  // is kept.
  if (msg.empty()) msg = std::string(body);
  apiErr e(status, shownText(code), shownText(msg), std::move(details));
  e.tokenSent = tokenSent;
  return makeError(std::move(e));
}

Error api(std::string_view method, std::string_view path, const Json* body, Json* out,
          std::string_view token) {
  KIV_ASSIGN(net::URL u, endpointURL(path));
  net::Request req;
  req.method = std::string(method);
  req.url = u.str();
  if (body) {
    req.body = encodeCompact(*body, true);
    req.headers.set("Content-Type", "application/json");
  }
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + std::string(token));
  req.headers.set("User-Agent", userAgent);
  // The added slash lets a path that ends in the folder match: "/v1/saves" becomes "/v1/saves/",
  // while "/v1/savesets" still does not match.
  if ((std::string(path) + "/").find("/saves/") != std::string::npos) {
    req.headers.set("Kiv-Save-Protocol", "2");
  }
  // A body cut short is used as far as it came.
  req.keepPartialBody = true;
  KIV_ASSIGN(net::Response res, apiClient().send(req));
  // Tested before any parsing, so an error body that is cut short or not JSON still yields an
  // apiErr with its status.
  if (res.status >= 300) return apiErrFrom(res.status, res.body, !token.empty());
  // Without out, the status alone decides success and the body is not parsed.
  if (!out) return {};
  auto parsed = parseJson(res.body);
  // An answer cut short is the connection's failure (the server may be out
  // of reach), not a fault of its JSON.
  if (!parsed && res.bodyError) return res.bodyError;
  KIV_ASSIGN(*out, std::move(parsed));
  return {};
}

}  // namespace kiv
