// The control client of a running kiv-devserver (its --control interface),
// over kiv's own HTTP client so that the Windows build's tests can use it
// too; see devserver_fixture.h for a server of the test's own (Linux) and
// test_platform.h for a server in both builds.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kiv::testing {

// An account's cloud save of an app, as the server keeps it.
struct CloudSaveInfo {
  bool exists = false;
  std::string sha256;        // as recorded (what the metadata answers)
  std::string objectSHA256;  // of the stored bytes; differs for a damaged save
  int64_t sizeBytes = 0;
  std::string updatedAt;     // RFC 3339
  std::string s3Key;
  std::string bytes;
};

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

  // Changes settings; timings in seconds (0 to ten years):
  // access_ttl_seconds, refresh_ttl_seconds, device_expires_in,
  // device_interval, upload_lifetime_seconds, presign_ttl_seconds; and
  // max_save_bytes, the largest save archive a presign or register takes
  // (default 67108864; raise it to store a save over kiv's download
  // limit). Answers all of them.
  Result<Json> settings(const Json& changes);
  // Makes every access token (of one user, or all) expired now.
  Result<Json> expireAccessTokens(const std::string& username = "");

  // Makes bytes the cloud save of user's (user name or e-mail) app, as a
  // push would leave it, without running one. sha256 empty: the bytes' own;
  // another value is recorded as the save's sha256, so that its download
  // fails the check (a damaged save). At most 4 MiB; a larger save goes
  // through the API after raising max_save_bytes. Answers the save as
  // GET /control/cloud-save does.
  Result<Json> setCloudSave(const std::string& user, const std::string& app,
                            const std::string& bytes, const std::string& sha256 = "");
  // Removes the user's cloud save of the app.
  Result<Json> deleteCloudSave(const std::string& user, const std::string& app);
  // The user's cloud save of the app, with its bytes.
  Result<CloudSaveInfo> cloudSave(const std::string& user, const std::string& app);

  // Injects a fault for the next "count" requests (default 1) that match
  // "method" (empty: any) and "path" (exact, or a prefix ending in "*"),
  // on either listener. It answers "status" with the envelope of "code",
  // "message" and "details"; "delay_ms" waits first; "delay_after_ms"
  // waits after the request took effect (and shows in requests()), before
  // the answer goes out; "drop" breaks the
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
  // A control call with a raw body (PUT) or a raw answer (GET).
  Result<std::string> raw(const std::string& method, const std::string& path,
                          const std::string& body, const std::string& contentType);

  std::string base_;
};

// A seed with one developer "alice" (email alice@example.com, password
// "alice-password") in team "studio" (role "owner"), a player "bob"
// (bob@example.com, "bob-password") in no team, the app "demo-game" of
// "studio" with Windows and Linux save paths, and the team token
// "kiv_tt_studio_test_token".
Json demoSeed();
// demoSeed() with one more app of "studio" that saves under windowsPath on
// Windows and linuxPath on Linux.
Json demoSeedWithApp(const std::string& slug, const std::string& name, const std::string& windowsPath,
                     const std::string& linuxPath);

}  // namespace kiv::testing
