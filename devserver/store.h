// The server's persistent state: one SQLite database in the data folder.
// Every public method is one unit of work under the store's lock, so checks
// and the changes they guard can't interleave between requests.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "devserver/db.h"
#include "devserver/refusal.h"

namespace kiv::devserver {

// Timings the control interface may change at run time (seconds).
struct Settings {
  // The protocol has no refresh request, so an access token lives as long
  // as its sign-in's refresh token.
  int64_t accessTTL = 30 * 86400;
  int64_t refreshTTL = 30 * 86400;
  int64_t deviceExpiresIn = 600;
  int64_t deviceInterval = 5;
  // How long an issued storage key may still be registered.
  int64_t uploadLifetime = 24 * 3600;
  // How long a presigned URL stays valid.
  int64_t presignTTL = 3600;
  // The largest cloud save archive a presign or register accepts (bytes);
  // kiv never packs a bigger one.
  int64_t maxSaveBytes = 67108864;
};

// Who a request acts for: a user, or a team through one of its API tokens.
struct Account {
  std::string id;  // user id, or "team:" + team id for a team token
  std::string username;
  std::string email;
  bool isDeveloper = false;
  std::string tokenTeamId;  // set for team tokens only
};

struct Tokens {
  std::string access, refresh;
  int64_t accessExpires = 0, refreshExpires = 0;
  std::string username;
};

struct DeviceStart {
  std::string deviceCode, userCode;
  int64_t expiresIn = 0, interval = 0;
};

struct App {
  std::string id, slug, name, teamId;
  std::string savePaths;  // JSON text of the declarations object
  int64_t savePathsRev = 0;
};

struct Version {
  std::string id, appId, teamId, semver, channel;
};

struct Build {
  std::string id, versionId, appId, teamId, s3Key, sha256;
  int64_t sizeBytes = 0;
  bool requiresAuth = false;
};

// A storage key handed out by a presign, with what the object must be.
struct Upload {
  std::string key;
  std::string kind;  // "build", "signature", "patch", "save"
  std::string owner;  // account id it was issued to
  std::string appId;
  std::string ref;  // version id, build id or "from/to" build ids
  int64_t sizeBytes = 0;
  std::string contentType;
  int64_t issuedAt = 0;
};

// An object as stored by the storage listener.
struct StoredObject {
  std::string key;
  int64_t sizeBytes = 0;
  std::string sha256, contentType;
};

struct CloudSave {
  std::string s3Key, sha256;
  int64_t sizeBytes = 0;
  int64_t updatedAt = 0;
};

int64_t nowUnix();
std::string rfc3339(int64_t unix);

class Store {
 public:
  // Opens or creates "kiv-devserver.db" in dataDir.
  explicit Store(const std::string& dataDir);

  Settings settings();
  void setSettings(const Settings& s);
  // What the database holds, in one line for the start-up message: the
  // users, teams and apps by name, or how to seed an empty database.
  std::string summary();
  // The data folder's secret for storage URL signatures, made on first use.
  std::string storageSecret();

  // Seeding. Each creates the record when missing and leaves an existing
  // one (same username, slug) as it is.
  Outcome<std::string> ensureUser(const std::string& username, const std::string& email,
                                  const std::string& password, bool isDeveloper);
  Outcome<std::string> ensureTeam(const std::string& slug, const std::string& name);
  Outcome<void> ensureMember(const std::string& teamSlug, const std::string& username,
                             const std::string& role);
  Outcome<std::string> ensureApp(const std::string& slug, const std::string& name,
                                 const std::string& teamSlug, const std::string& savePaths);
  // Returns the token in the clear; only its hash is kept. A given token
  // text is used as is (tests want to know it in advance).
  Outcome<std::string> createTeamToken(const std::string& teamSlug, const std::string& name,
                                       const std::string& token);

  // Sign-in.
  Outcome<Tokens> login(const std::string& email, const std::string& password);
  // Ends a sign-in: its refresh token, the access token issued with it,
  // and the access token the request carried (either may be empty).
  void logout(const std::string& refreshToken, const std::string& accessToken);
  Outcome<Account> authenticate(const std::string& bearer);
  // Marks every access token as expired (of one user, or of all when empty).
  void expireAccessTokens(const std::string& username);
  Json me(const Account& who);
  // A user by e-mail or user name whose password matches.
  Outcome<std::string> checkUser(const std::string& login, const std::string& password);
  Outcome<std::string> userIdByName(const std::string& login);

  // Device flow.
  DeviceStart deviceInit();
  Outcome<Tokens> deviceToken(const std::string& deviceCode);
  // Approves (for userId) or denies a pending code; an empty userCode picks
  // the newest pending one.
  Outcome<std::string> deviceDecide(const std::string& userCode, const std::string& userId,
                                    bool approve);
  Json listDevices();
  // A device code as the approval page shows it.
  struct DeviceCode {
    std::string userCode, status;
    int64_t createdAt = 0, expiresAt = 0;
  };
  std::optional<DeviceCode> device(const std::string& userCode);
  // User name and e-mail of a user id.
  std::pair<std::string, std::string> userNames(const std::string& userId);

  // Apps and access.
  Outcome<App> app(const std::string& slug);
  // A developer who belongs to the app's team, or a token of that team.
  Outcome<void> requirePublisher(const Account& who, const std::string& teamId);
  Outcome<int64_t> setSavePaths(const std::string& appId, const std::string& savePaths,
                                int64_t expectedRev);

  // Publishing.
  Json listVersions(const std::string& appId);
  Outcome<Json> createVersion(const std::string& appId, const std::string& semver,
                              const std::string& channel, const std::string& notes);
  Outcome<Version> version(const std::string& id);
  Outcome<Build> build(const std::string& id);
  Outcome<std::string> registerBuild(const Build& b, const Json& fields);
  Outcome<void> setSignature(const std::string& buildId, const StoredObject& obj);
  std::optional<StoredObject> signature(const std::string& buildId);
  Outcome<std::string> registerPatch(const std::string& fromId, const std::string& toId,
                                     const StoredObject& obj);
  std::optional<StoredObject> patch(const std::string& fromId, const std::string& toId);
  // Another build of the version for the same os and arch, if any.
  std::optional<std::string> sameTargetBuild(const std::string& versionId, const std::string& os,
                                             const std::string& arch);

  // Storage bookkeeping.
  void issueUpload(const Upload& u);
  std::optional<Upload> upload(const std::string& key);
  // Records an object that the storage listener received, after commit()
  // put its file in place; both happen under the store's lock. False (and
  // no commit) when the key belongs to a registered object already: those
  // never change under their records.
  bool putObject(const StoredObject& obj, const std::function<bool()>& commit);
  bool sealed(const std::string& key);
  std::optional<StoredObject> object(const std::string& key);
  // Checks that key was issued for this kind, owner and reference, is not
  // past its lifetime, and is stored with the given size (the issued size
  // when negative) and sha256 (when not empty). Codes: bad_request, upload_missing, upload_expired,
  // upload_changed.
  Outcome<StoredObject> checkUpload(const std::string& key, const std::string& kind,
                                    const std::string& owner, const std::string& ref,
                                    int64_t size, const std::string& sha256);

  // Cloud saves.
  std::optional<CloudSave> cloudSave(const std::string& accountId, const std::string& appId);
  // Replaces the cloud save unless force is off and baseSHA differs from
  // the current one (409 save_conflict).
  Outcome<CloudSave> registerSave(const std::string& accountId, const std::string& appId,
                                  const std::string& baseSHA, bool force, const StoredObject& obj);
  // Makes obj (already in place, with the real SHA-256 of its bytes) the
  // account's cloud save of the app, recorded with recordedSHA, which may
  // differ from the bytes' own (a damaged save, for tests). Bypasses the
  // base rule: this is the control interface's direct write.
  CloudSave putCloudSave(const std::string& accountId, const std::string& appId,
                         const StoredObject& obj, const std::string& recordedSHA,
                         const std::function<bool()>& commit);
  void dropCloudSave(const std::string& accountId, const std::string& appId);
  // The account id of a user (user name or e-mail) or, when team is set,
  // of that team's tokens.
  Outcome<std::string> accountId(const std::string& user, const std::string& team);

  // The presign's early form of the same base check.
  Outcome<void> checkSaveBase(const std::string& accountId, const std::string& appId,
                              const std::string& baseSHA, bool force);

 private:
  Tokens issueTokens(const std::string& userId, const std::string& username);
  std::optional<CloudSave> cloudSaveLocked(const std::string& accountId, const std::string& appId);
  void writeCloudSaveLocked(const std::string& accountId, const std::string& appId,
                            const CloudSave& s);
  // Marks a registered object as final, provided it still is what the
  // registration checked (upload_changed otherwise).
  Outcome<void> sealLocked(const StoredObject& obj);
  Outcome<void> baseMatches(const std::string& accountId, const std::string& appId,
                            const std::string& baseSHA, bool force);

  std::mutex mu_;
  Db db_;
  Settings settings_;
};

}  // namespace kiv::devserver
