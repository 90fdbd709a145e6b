// A real kiv-devserver for tests: a child process on free loopback ports,
// with a fresh data folder and the control interface on.
//
//   auto srv = kiv::testing::DevServer::start();
//   ASSERT_TRUE(srv) << srv.error().message();
//   auto& ctl = (*srv)->control();
//   ASSERT_TRUE(ctl.seed(kiv::testing::demoSeed()));
//   // run kiv with KIV_API_BASE=(*srv)->baseURL() ...
//   auto reqs = ctl.requests();  // what kiv sent
//
// The process is stopped (SIGTERM, then SIGKILL) and its data folder removed
// when the DevServer is destroyed. Its request log on standard error is kept
// in logText() for failure messages.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

#include "base/error.h"
#include "base/json.h"

namespace kiv::testing {

// The control client. Every call answers the server's JSON, or an error
// "control POST /control/...: HTTP <status> <body>" when it was refused.
class DevServerControl {
 public:
  explicit DevServerControl(std::string baseURL);

  // Creates users, teams (with members), apps and team tokens; see
  // devserver/seed.h for the document. The answer maps usernames, team and
  // app slugs to ids and lists the team tokens in the clear under
  // "team_tokens".
  Result<Json> seed(const Json& seed);

  // Approves a pending device code for the user (username or email); an
  // empty userCode picks the newest pending code. Answers {"user_code"}.
  Result<Json> approveDevice(const std::string& username, const std::string& userCode = "");
  Result<Json> denyDevice(const std::string& userCode = "");
  // {"devices": [{"user_code", "status", "expires_at"}]}
  Result<Json> devices();

  // Changes timings; keys (all seconds): access_ttl_seconds,
  // refresh_ttl_seconds, device_expires_in, device_interval,
  // upload_lifetime_seconds, presign_ttl_seconds. Answers all of them.
  Result<Json> settings(const Json& changes);
  // Makes every access token (of one user, or all) expired now.
  Result<Json> expireAccessTokens(const std::string& username = "");

  // Injects a fault for the next "count" requests (default 1) that match
  // "method" (empty: any) and "path" (exact, or a prefix ending in "*"),
  // on either listener. It answers "status" with the envelope of "code",
  // "message" and "details"; "delay_ms" waits first; "drop" breaks the
  // connection off mid-answer; "after" lets the request take effect before
  // the fault replaces its answer. "body" (any JSON) or "text" (text/plain)
  // replace the answer's body, with status 200 unless given; "headers"
  // (an object of strings) adds headers such as Location. Example:
  //   {"method": "POST", "path": "/v1/apps/demo-game/saves", "status": 503,
  //    "code": "unavailable", "message": "try later", "count": 3}
  Result<Json> injectFault(const Json& fault);
  Result<Json> clearFaults();

  // The requests received on both listeners since the last reset, oldest
  // first: {"listener": "api"|"storage", "method", "path", "query",
  // "headers": {name: value}, "status", "body"}. Secret header values
  // (Authorization, Cookie) read "(redacted)", as do secret JSON body
  // members (password, tokens, device_code) and the storage signature.
  // Control requests are not listed.
  Result<Json> requests();
  Result<Json> resetRequests();

  // Any control call.
  Result<Json> call(const std::string& method, const std::string& path, const Json& body);

 private:
  std::string base_;
};

struct DevServerOptions {
  // Extra arguments for kiv-devserver (e.g. {"--seed", file}).
  std::vector<std::string> args;
};

class DevServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DevServer>> start(DevServerOptions opts = {});
  ~DevServer();

  // "http://127.0.0.1:PORT": the value for KIV_API_BASE.
  const std::string& baseURL() const { return base_; }
  const std::string& storageURL() const { return storage_; }
  const std::string& dataDir() const { return dir_; }
  DevServerControl& control() { return control_; }
  // What the server wrote on standard error so far.
  std::string logText() const;

 private:
  DevServer(pid_t pid, int out, std::string dir, std::string base, std::string storage);
  pid_t pid_;
  int out_;
  std::string dir_, base_, storage_;
  DevServerControl control_;
};

// A seed with one developer "alice" (email alice@example.com, password
// "alice-password") in team "studio" (role "owner"), a player "bob"
// (bob@example.com, "bob-password") in no team, the app "demo-game" of
// "studio" with Windows and Linux save paths, and the team token
// "kiv_tt_studio_test_token".
Json demoSeed();

}  // namespace kiv::testing
