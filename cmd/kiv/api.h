// The platform API client: every JSON call to the platform goes through
// api(), and every HTTP request of the process through apiClient().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "net/url.h"

namespace kiv {

// The local platform server (kiv-devserver), used when KIV_API_BASE is
// unset or empty.
inline constexpr std::string_view defaultAPIBase = "http://127.0.0.1:8080";

// The most bytes of an answer that is read into memory (a JSON answer, an
// error body): far above any answer the platform gives, far below what
// could exhaust memory. A longer one fails the request with "METHOD URL:
// response body over 4194304 bytes".
inline constexpr int64_t maxAnswerBytes = int64_t{4} << 20;

// The endpoint base URL: KIV_API_BASE when set and not empty, else
// defaultAPIBase. Read from the environment on every call.
std::string apiBase();

// The endpoint base parsed, with plainPath joined below its own path
// ("/prefix/" + "/v1/me" gives "/prefix/v1/me"). Errors: the URL parser's.
Result<net::URL> endpointURL(std::string_view plainPath);

// The answer of an unsuccessful call (status 300 or more after redirects).
struct apiErr final : ErrorInfo {
  int Status = 0;
  std::string Code;  // the envelope's error code, or ""
  std::string Msg;   // the envelope's message, else the whole body
  std::optional<Json> Details;  // the envelope's details, when given
  bool tokenSent = false;       // the request carried an access token

  apiErr(int status, std::string code, std::string msg, std::optional<Json> details)
      : Status(status), Code(std::move(code)), Msg(std::move(msg)), Details(std::move(details)) {}
  // "HTTP %d %s: %s"; for 426 the client-update message.
  std::string message() const override;
  bool clientUpdate() const { return Status == 426; }
};

// The platform's signal that this client is too old (status 426).
inline const Error errClientUpdate = newError("cloud saves need a newer kiv: update the kiv CLI");

// True when err, or an error it wraps, is errClientUpdate or an apiErr
// with status 426.
bool isClientUpdate(const Error& err);

// The one HTTP client of the process: no overall time-out, at most 10
// redirects, "Authorization" kept only on the first host and its
// subdomains, proxies from the environment, collected bodies bounded by
// maxAnswerBytes. Created on first use.
net::Client& apiClient();

// One JSON call. method is "GET", "POST" or "PATCH"; path an absolute API
// path ("/v1/me"). body, when given, is sent as compact JSON with sorted
// keys and "Content-Type: application/json"; out, when given, receives
// the parsed answer (an empty body is "unexpected end of JSON input"); an
// empty token sends no "Authorization" header. Paths that contain
// "/saves/" (with a "/" appended) carry "Kiv-Save-Protocol: 2".
// Errors: the URL parser's, the HTTP client's (unprefixed), an apiErr for
// a status of 300 or more, the JSON reader's.
Error api(std::string_view method, std::string_view path, const Json* body, Json* out,
          std::string_view token);

// The apiErr of an unsuccessful answer with this status and body, built as
// api() builds it (Code and Msg through shownText, so that they print as
// one line without the process's tokens) (for requests that are not JSON calls but answer in the
// same envelope). tokenSent says whether the request carried a token.
Error apiErrFrom(int status, std::string_view body, bool tokenSent = false);

}  // namespace kiv
