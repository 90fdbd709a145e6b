/*
 * Turns control operations into HTTP requests to the server at base_ and hands back the parsed
 * JSON, or an error naming the method and path. Most operations go through call(), which encodes
 * the body, sends it with raw() and parses the answer; the cloud save's upload and byte download
 * use raw() directly because those bodies aren't JSON. Only the base URL is kept between calls, so
 * whatever one call changes for the next lives in the server. The seed builders at the end make
 * documents for seed().
 */
#include "tests/support/devserver_control.h"

#include <cctype>

#include "base/format.h"
#include "net/http.h"

namespace kiv::testing {

namespace {

// A query value: everything but the unreserved characters percent-escaped.
std::string queryValue(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be out of range for isalnum and would index before the
  // start of hex.
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Escapes the values but not path, which callers pass as a literal. An empty sha256 leaves the
// parameter out altogether instead of sending it empty.
std::string saveQuery(const std::string& path, const std::string& user, const std::string& app,
                      const std::string& sha256 = "") {
  std::string q = path + "?app=" + queryValue(app) + "&username=" + queryValue(user);
  if (!sha256.empty()) q += "&sha256=" + queryValue(sha256);
  return q;
}

}  // namespace

DevServerControl::DevServerControl(std::string baseURL) : base_(std::move(baseURL)) {}

Result<std::string> DevServerControl::raw(const std::string& method, const std::string& path,
                                          const std::string& body, const std::string& contentType) {
  // A client per call: no connection is left open for the server to wait
  // out when it stops.
  auto client = net::newClient();
  net::Request req;
  req.method = method;
  // Joined as they stand: paths here start with '/', so the base URL should end without one.
  req.url = base_ + path;
  // A GET drops body and contentType, so call() may pass the encoded nullptr and cloudSave() two
  // empty strings.
  if (method != "GET") {
    req.body = body;
    req.headers.set("Content-Type", contentType);
  }
  auto res = client->send(req);
  if (!res) return fail(errorf("control %s %s: %w", method, path, res.error()));
  // A redirect status that gets this far counts as a failure too.
  if (res->status >= 300) {
    return fail(errorf("control %s %s: HTTP %d %s", method, path, res->status, res->body));
  }
  return res->body;
}

Result<Json> DevServerControl::call(const std::string& method, const std::string& path,
                                    const Json& body) {
  KIV_ASSIGN(std::string answer, raw(method, path, encodeCompact(body), "application/json"));
  auto j = parseJson(answer);
  // An answer that isn't JSON is an error even though the server accepted the request, so its
  // effect may already be in place.
  if (!j) return fail(errorf("control %s %s: %w", method, path, j.error()));
  return *j;
}

Result<Json> DevServerControl::setCloudSave(const std::string& user, const std::string& app,
                                            const std::string& bytes, const std::string& sha256) {
  KIV_ASSIGN(std::string answer,
             raw("PUT", saveQuery("/control/cloud-save", user, app, sha256), bytes, "application/octet-stream"));
  auto j = parseJson(answer);
  if (!j) return fail(errorf("control PUT /control/cloud-save: %w", j.error()));
  return *j;
}

Result<Json> DevServerControl::deleteCloudSave(const std::string& user, const std::string& app) {
  return call("POST", "/control/cloud-save", {{"app", app}, {"username", user}, {"delete", true}});
}

// Takes two requests, the fields first and then the bytes, so the save mustn't change in between
// if they are to match.
Result<CloudSaveInfo> DevServerControl::cloudSave(const std::string& user, const std::string& app) {
  KIV_ASSIGN(Json j, call("GET", saveQuery("/control/cloud-save", user, app), nullptr));
  CloudSaveInfo out;
  out.exists = j.value("exists", false);
  // No save is a successful result with the other fields at their defaults, and the bytes aren't
  // requested.
  if (!out.exists) return out;
  out.sha256 = j.value("sha256", "");
  out.objectSHA256 = j.value("object_sha256", "");
  // The default's type decides what value() returns; a plain 0 would read the size as an int.
  out.sizeBytes = j.value("size_bytes", int64_t(0));
  out.updatedAt = j.value("updated_at", "");
  out.s3Key = j.value("s3_key", "");
  KIV_ASSIGN(out.bytes, raw("GET", saveQuery("/control/cloud-save/bytes", user, app), "", ""));
  return out;
}

Result<Json> DevServerControl::seed(const Json& seed) { return call("POST", "/control/seed", seed); }

Result<Json> DevServerControl::approveDevice(const std::string& username,
                                             const std::string& userCode) {
  return call("POST", "/control/device/approve", {{"username", username}, {"user_code", userCode}});
}

Result<Json> DevServerControl::denyDevice(const std::string& userCode) {
  return call("POST", "/control/device/deny", {{"user_code", userCode}});
}

Result<Json> DevServerControl::devices() { return call("GET", "/control/devices", nullptr); }

Result<Json> DevServerControl::settings(const Json& changes) {
  return call("POST", "/control/settings", changes);
}

Result<Json> DevServerControl::expireAccessTokens(const std::string& username) {
  return call("POST", "/control/tokens/expire", {{"username", username}});
}

Result<Json> DevServerControl::injectFault(const Json& fault) {
  return call("POST", "/control/faults", fault);
}

Result<Json> DevServerControl::clearFaults() {
  return call("POST", "/control/faults/clear", Json::object());
}

Result<Json> DevServerControl::requests() { return call("GET", "/control/requests", nullptr); }

Result<Json> DevServerControl::resetRequests() {
  return call("POST", "/control/requests/clear", Json::object());
}

Json demoSeed() {
  return Json::parse(R"json({
    "users": [
      {"username": "alice", "email": "alice@example.com", "password": "alice-password",
       "is_developer": true},
      {"username": "bob", "email": "bob@example.com", "password": "bob-password",
       "is_developer": false}],
    "teams": [{"slug": "studio", "name": "Studio",
               "members": [{"username": "alice", "role": "owner"}]}],
    "apps": [{"slug": "demo-game", "name": "Demo Game", "team": "studio",
              "save_paths": {"windows": ["{APPDATA}/DemoGame/**"],
                             "linux": ["{XDG_DATA_HOME}/demo-game/**"]}}],
    "team_tokens": [{"team": "studio", "name": "ci", "token": "kiv_tt_studio_test_token"}]
  })json");
}

Json demoSeedWithApp(const std::string& slug, const std::string& name, const std::string& windowsPath,
                     const std::string& linuxPath) {
  Json seed = demoSeed();
  // "studio" must stay a team of demoSeed(). The inner braces make each path a one-element array,
  // the shape demo-game's save_paths have.
  seed["apps"].push_back({{"slug", slug},
                          {"name", name},
                          {"team", "studio"},
                          {"save_paths", {{"windows", {windowsPath}}, {"linux", {linuxPath}}}}});
  return seed;
}

}  // namespace kiv::testing
