// Apps, publishing records, storage bookkeeping and cloud saves.
#include "devserver/store.h"

#include "devserver/crypto.h"

namespace kiv::devserver {

// Looks up apps, versions and builds and keeps the records of uploaded objects, patches,
// signatures and cloud saves in one database guarded by mu_. An upload is recorded by issueUpload,
// its bytes are entered by putObject, checkUpload compares the two, and a registering method then
// seals the object so that putObject refuses to replace it. putCloudSave takes a shorter path and
// enters its object already sealed. The helpers ending in Locked, and baseMatches, expect the
// caller to hold mu_, which lets a check and the write that depends on it share one lock.
Outcome<App> Store::app(const std::string& slug) {
  std::lock_guard lock(mu_);
  auto q = db_.prepare(
      "SELECT id, slug, name, team_id, save_paths, save_paths_rev FROM apps WHERE slug = ?1");
  q.bind(slug);
  if (!q.next()) return notFound("no such app");
  return App{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.int64(5)};
}

// A team token is settled by comparing team ids alone: neither the developer flag nor the members
// table is consulted for it. Other callers need both the flag and a membership row for this team.
Outcome<void> Store::requirePublisher(const Account& who, const std::string& teamId) {
  if (!who.tokenTeamId.empty()) {
    if (who.tokenTeamId != teamId) return forbidden("this team token is not for the app's team");
    return {};
  }
  if (!who.isDeveloper) return forbidden("a developer account is required");
  std::lock_guard lock(mu_);
  auto q = db_.prepare("SELECT 1 FROM members WHERE team_id = ?1 AND user_id = ?2");
  q.bind(teamId, who.id);
  if (!q.next()) return forbidden("you are not a member of the app's team");
  return {};
}

// Optimistic update: the write happens only if the caller saw the latest revision. With revision 4
// stored, a caller expecting 4 stores 5 and gets 5 back; a second caller still expecting 4 gets a
// 409 that carries 5, so it can reload and retry. Reading and writing under one lock keeps two
// callers from both passing the comparison.
Outcome<int64_t> Store::setSavePaths(const std::string& appId, const std::string& savePaths,
                                     int64_t expectedRev) {
  std::lock_guard lock(mu_);
  auto q = db_.prepare("SELECT save_paths_rev FROM apps WHERE id = ?1");
  q.bind(appId);
  if (!q.next()) return notFound("no such app");
  int64_t rev = q.int64(0);
  if (rev != expectedRev) {
    return refuse(409, "save_paths_conflict",
                  "the save paths were changed meanwhile (save_paths_rev is now " +
                      std::to_string(rev) + ")",
                  {{"save_paths_rev", rev}});
  }
  db_.prepare("UPDATE apps SET save_paths = ?1, save_paths_rev = ?2 WHERE id = ?3")
      .bind(savePaths, rev + 1, appId)
      .exec();
  return rev + 1;
}

// An app id without versions, known or not, gives an empty array and no error. Ordering by seq
// keeps creation order even where created_at values are equal.
Json Store::listVersions(const std::string& appId) {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  auto q = db_.prepare(
      "SELECT id, semver, channel, notes_html, created_at FROM versions WHERE app_id = ?1 "
      "ORDER BY seq");
  q.bind(appId);
  while (q.next()) {
    out.push_back({{"id", q.text(0)},
                   {"semver", q.text(1)},
                   {"channel", q.text(2)},
                   {"notes_html", q.text(3)},
                   {"created_at", rfc3339(q.int64(4))}});
  }
  return out;
}

Outcome<Json> Store::createVersion(const std::string& appId, const std::string& semver,
                                   const std::string& channel, const std::string& notes) {
  std::lock_guard lock(mu_);
  std::string id = newId();
  int64_t now = nowUnix();
  // seq is counted over the whole table, not per app: if the highest is 7, the next version of any
  // app gets 8, so gaps within one app are normal. COALESCE makes the first row ever 1. An insert
  // that adds nothing is reported below as a duplicate version.
  bool added = db_.prepare(
                      "INSERT INTO versions (id, app_id, semver, channel, notes_html, created_at, "
                      "seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                      "(SELECT COALESCE(MAX(seq), 0) + 1 FROM versions))")
                   .bind(id, appId, semver, channel, notes, now)
                   .exec();
  if (!added) {
    return refuse(409, "version_exists",
                  "version " + semver + " (" + channel + ") already exists");
  }
  return Json{{"id", id}, {"semver", semver}, {"channel", channel}, {"notes_html", notes},
              {"created_at", rfc3339(now)}};
}

// The join brings in the team id that requirePublisher needs, so a caller can check rights without
// a second lookup. A version whose app row is gone reads as not found.
Outcome<Version> Store::version(const std::string& id) {
  std::lock_guard lock(mu_);
  auto q = db_.prepare(
      "SELECT v.id, v.app_id, a.team_id, v.semver, v.channel FROM versions v "
      "JOIN apps a ON a.id = v.app_id WHERE v.id = ?1");
  q.bind(id);
  if (!q.next()) return notFound("no such version");
  return Version{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4)};
}

Outcome<Build> Store::build(const std::string& id) {
  std::lock_guard lock(mu_);
  auto q = db_.prepare(
      "SELECT b.id, b.version_id, v.app_id, a.team_id, b.s3_key, b.sha256, b.size_bytes, "
      "b.requires_auth FROM builds b JOIN versions v ON v.id = b.version_id "
      "JOIN apps a ON a.id = v.app_id WHERE b.id = ?1");
  q.bind(id);
  if (!q.next()) return notFound("no such build");
  return Build{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5), q.int64(6),
               q.int64(7) != 0};
}

// Freezes a stored object once a record is to refer to it. The caller holds mu_ and passes the
// size and digest it checked earlier; they are compared again because putObject may have replaced
// the bytes since then. The content type is not compared, and sealing an already sealed object
// again succeeds.
Outcome<void> Store::sealLocked(const StoredObject& obj) {
  auto q = db_.prepare("SELECT size_bytes, sha256 FROM objects WHERE s3_key = ?1");
  q.bind(obj.key);
  if (!q.next()) return refuse(400, "upload_missing", "nothing was stored under this s3_key");
  if (q.int64(0) != obj.sizeBytes || q.text(1) != obj.sha256) {
    return refuse(400, "upload_changed", "the stored object changed during the registration");
  }
  db_.prepare("UPDATE objects SET sealed = 1 WHERE s3_key = ?1").bind(obj.key).exec();
  return {};
}

Outcome<std::string> Store::registerBuild(const Build& b, const Json& fields) {
  std::lock_guard lock(mu_);
  // One upload is one build: a second registration of the same key would
  // list the same file twice, as two builds.
  auto same = db_.prepare("SELECT id FROM builds WHERE s3_key = ?1");
  same.bind(b.s3Key);
  if (same.next()) {
    return refuse(409, "build_exists", "this s3_key is registered already, as build " + same.text(0),
                  {{"build_id", same.text(0)}});
  }
  // Sealing comes after the duplicate test and before the insert, so no build row is written for
  // an object that is missing or has changed. The content type is left empty because sealLocked
  // does not look at it.
  DS_TRY(sealLocked(StoredObject{b.s3Key, b.sizeBytes, b.sha256, ""}));
  std::string id = newId();
  db_.prepare(
         "INSERT INTO builds (id, version_id, fields, s3_key, sha256, size_bytes, requires_auth, "
         "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
      .bind(id, b.versionId, encodeCompact(fields), b.s3Key, b.sha256, b.sizeBytes, b.requiresAuth,
            nowUnix())
      .exec();
  return id;
}

// A build has one signature: registering another overwrites the row and its time. The object used
// before keeps its own row and stays sealed.
Outcome<void> Store::setSignature(const std::string& buildId, const StoredObject& obj) {
  std::lock_guard lock(mu_);
  DS_TRY(sealLocked(obj));
  db_.prepare(
         "INSERT INTO signatures (build_id, s3_key, size_bytes, created_at) "
         "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (build_id) DO UPDATE SET "
         "s3_key = excluded.s3_key, size_bytes = excluded.size_bytes, "
         "created_at = excluded.created_at")
      .bind(buildId, obj.key, obj.sizeBytes, nowUnix())
      .exec();
  return {};
}

// Only the key is read from the signatures row; size, digest and content type come from the
// objects row. The inner block releases mu_ first, since object() locks it itself. No signature
// and no object row both give nullopt.
std::optional<StoredObject> Store::signature(const std::string& buildId) {
  std::string key;
  {
    std::lock_guard lock(mu_);
    auto q = db_.prepare("SELECT s3_key FROM signatures WHERE build_id = ?1");
    q.bind(buildId);
    if (!q.next()) return std::nullopt;
    key = q.text(0);
  }
  return object(key);
}

Outcome<std::string> Store::registerPatch(const std::string& fromId, const std::string& toId,
                                          const StoredObject& obj) {
  std::lock_guard lock(mu_);
  DS_TRY(sealLocked(obj));
  // This id is used only if the pair of builds is new. On a conflict the update leaves the
  // existing id alone, so the id is read back below: a pair first stored as A still returns A
  // after a second registration that generated B.
  std::string id = newId();
  db_.prepare(
         "INSERT INTO patches (id, from_build_id, to_build_id, s3_key, size_bytes, created_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (from_build_id, to_build_id) DO UPDATE "
         "SET s3_key = excluded.s3_key, size_bytes = excluded.size_bytes, "
         "created_at = excluded.created_at")
      .bind(id, fromId, toId, obj.key, obj.sizeBytes, nowUnix())
      .exec();
  auto q = db_.prepare("SELECT id FROM patches WHERE from_build_id = ?1 AND to_build_id = ?2");
  q.bind(fromId, toId);
  q.next();
  return q.text(0);
}

std::optional<StoredObject> Store::patch(const std::string& fromId, const std::string& toId) {
  std::string key;
  {
    std::lock_guard lock(mu_);
    auto q = db_.prepare("SELECT s3_key FROM patches WHERE from_build_id = ?1 AND to_build_id = ?2");
    q.bind(fromId, toId);
    if (!q.next()) return std::nullopt;
    key = q.text(0);
  }
  return object(key);
}

// Finds the earliest build of a version for one platform, with rowid settling equal creation
// times. A build without an arch field matches an empty arch, but one without an os field matches
// nothing, because a NULL comparison is not true in SQL.
std::optional<std::string> Store::sameTargetBuild(const std::string& versionId,
                                                  const std::string& os, const std::string& arch) {
  std::lock_guard lock(mu_);
  auto q = db_.prepare(
      "SELECT id FROM builds WHERE version_id = ?1 AND json_extract(fields, '$.os') = ?2 AND "
      "COALESCE(json_extract(fields, '$.arch'), '') = ?3 ORDER BY created_at, rowid LIMIT 1");
  q.bind(versionId, os, arch);
  if (!q.next()) return std::nullopt;
  return q.text(0);
}

void Store::issueUpload(const Upload& u) {
  std::lock_guard lock(mu_);
  db_.prepare(
         "INSERT INTO uploads (s3_key, kind, owner, app_id, ref, size_bytes, content_type, "
         "issued_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
      .bind(u.key, u.kind, u.owner, u.appId, u.ref, u.sizeBytes, u.contentType, u.issuedAt)
      .exec();
}

std::optional<Upload> Store::upload(const std::string& key) {
  std::lock_guard lock(mu_);
  auto q = db_.prepare(
      "SELECT s3_key, kind, owner, app_id, ref, size_bytes, content_type, issued_at "
      "FROM uploads WHERE s3_key = ?1");
  q.bind(key);
  if (!q.next()) return std::nullopt;
  return Upload{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.int64(5), q.text(6), q.int64(7)};
}

// A key with no object row counts as not sealed.
bool Store::sealed(const std::string& key) {
  std::lock_guard lock(mu_);
  auto q = db_.prepare("SELECT sealed FROM objects WHERE s3_key = ?1");
  q.bind(key);
  return q.next() && q.int64(0) != 0;
}

// Returns false only when the object is sealed; a failing commit throws instead, before the row is
// touched. commit runs with mu_ held, so no registration can seal the key between the test and the
// file landing, and the recorded size and digest change together with the file as seen by other
// methods.
bool Store::putObject(const StoredObject& obj, const std::function<bool()>& commit) {
  std::lock_guard lock(mu_);
  auto q = db_.prepare("SELECT sealed FROM objects WHERE s3_key = ?1");
  q.bind(obj.key);
  if (q.next() && q.int64(0) != 0) return false;
  if (!commit()) throw DbError("cannot put the object file in place");
  db_.prepare(
         "INSERT INTO objects (s3_key, size_bytes, sha256, content_type, stored_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (s3_key) DO UPDATE SET "
         "size_bytes = excluded.size_bytes, sha256 = excluded.sha256, "
         "content_type = excluded.content_type, stored_at = excluded.stored_at")
      .bind(obj.key, obj.sizeBytes, obj.sha256, obj.contentType, nowUnix())
      .exec();
  return true;
}

std::optional<StoredObject> Store::object(const std::string& key) {
  std::lock_guard lock(mu_);
  auto q = db_.prepare("SELECT s3_key, size_bytes, sha256, content_type FROM objects WHERE s3_key = ?1");
  q.bind(key);
  if (!q.next()) return std::nullopt;
  return StoredObject{q.text(0), q.int64(1), q.text(2), q.text(3)};
}

// Compares what was issued, what the caller claims and what was stored. An empty sha256 skips the
// digest comparison. The lookups lock separately and nothing is held on return, so the result is a
// snapshot; sealLocked repeats the size and digest test at registration.
Outcome<StoredObject> Store::checkUpload(const std::string& key, const std::string& kind,
                                         const std::string& owner, const std::string& ref,
                                         int64_t size, const std::string& sha256) {
  if (key.empty()) return badRequest("s3_key is required");
  auto u = upload(key);
  if (!u) return refuse(400, "upload_missing", "no upload was issued for this s3_key");
  if (u->kind != kind || u->owner != owner || u->ref != ref) {
    return badRequest("this s3_key was issued for another upload");
  }
  // The last second is already too late: issued at 1000 with a lifetime of 900, an upload passes
  // at 1899 and is refused at 1900.
  if (u->issuedAt + settings().uploadLifetime <= nowUnix()) {
    return refuse(400, "upload_expired", "the upload was issued too long ago; presign again");
  }
  // A negative size means the caller stated none, so the size given at issue applies. Zero is
  // taken as a real size.
  if (size < 0) size = u->sizeBytes;
  auto obj = object(key);
  if (!obj) return refuse(400, "upload_missing", "nothing was stored under this s3_key");
  if (obj->sizeBytes != size || (!sha256.empty() && obj->sha256 != sha256)) {
    return refuse(400, "upload_changed",
                  "the stored object is " + std::to_string(obj->sizeBytes) +
                      " bytes with sha256 " + obj->sha256 + ", not " + std::to_string(size) +
                      " bytes" + (sha256.empty() ? "" : " with sha256 " + sha256),
                  {{"size_bytes", obj->sizeBytes}, {"sha256", obj->sha256}});
  }
  return *obj;
}

std::optional<CloudSave> Store::cloudSaveLocked(const std::string& accountId,
                                                const std::string& appId) {
  auto q = db_.prepare(
      "SELECT s3_key, sha256, size_bytes, updated_at FROM cloud_saves "
      "WHERE account_id = ?1 AND app_id = ?2");
  q.bind(accountId, appId);
  if (!q.next()) return std::nullopt;
  return CloudSave{q.text(0), q.text(1), q.int64(2), q.int64(3)};
}

std::optional<CloudSave> Store::cloudSave(const std::string& accountId, const std::string& appId) {
  std::lock_guard lock(mu_);
  return cloudSaveLocked(accountId, appId);
}

// Keeps one row per account and app, replacing the previous save. It makes no base check, which is
// left to the caller holding mu_.
void Store::writeCloudSaveLocked(const std::string& accountId, const std::string& appId,
                                 const CloudSave& s) {
  db_.prepare(
         "INSERT INTO cloud_saves (account_id, app_id, s3_key, sha256, size_bytes, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (account_id, app_id) DO UPDATE SET "
         "s3_key = excluded.s3_key, sha256 = excluded.sha256, size_bytes = excluded.size_bytes, "
         "updated_at = excluded.updated_at")
      .bind(accountId, appId, s.s3Key, s.sha256, s.sizeBytes, s.updatedAt)
      .exec();
}

// Stores object and save in one call, without comparing a base digest. recordedSHA goes into the
// save row, and is what baseMatches later compares, while the object row keeps obj.sha256; the two
// may differ.
CloudSave Store::putCloudSave(const std::string& accountId, const std::string& appId,
                              const StoredObject& obj, const std::string& recordedSHA,
                              const std::function<bool()>& commit) {
  std::lock_guard lock(mu_);
  // The file goes in place before the transaction opens, so a failure here leaves no rows behind.
  if (!commit()) throw DbError("cannot put the object file in place");
  // Both rows are committed together, so a save never becomes visible without the object row it
  // names.
  Transaction tx(db_);
  db_.prepare(
         "INSERT INTO objects (s3_key, size_bytes, sha256, content_type, stored_at, sealed) "
         "VALUES (?1, ?2, ?3, ?4, ?5, 1)")
      .bind(obj.key, obj.sizeBytes, obj.sha256, obj.contentType, nowUnix())
      .exec();
  CloudSave s{obj.key, recordedSHA, obj.sizeBytes, nowUnix()};
  writeCloudSaveLocked(accountId, appId, s);
  tx.commit();
  return s;
}

// Removes only the save row; the object's row stays. Afterwards baseMatches accepts an empty base
// again, as for an account that never saved.
void Store::dropCloudSave(const std::string& accountId, const std::string& appId) {
  std::lock_guard lock(mu_);
  db_.prepare("DELETE FROM cloud_saves WHERE account_id = ?1 AND app_id = ?2")
      .bind(accountId, appId)
      .exec();
}

// Team accounts carry a prefix that marks them apart from user ids: a team with id 42 gives
// "team:42". A non-empty team takes precedence, and user is then ignored.
Outcome<std::string> Store::accountId(const std::string& user, const std::string& team) {
  if (team.empty()) return userIdByName(user);
  std::lock_guard lock(mu_);
  auto q = db_.prepare("SELECT id FROM teams WHERE slug = ?1");
  q.bind(team);
  if (!q.next()) return notFound("no team " + team);
  return "team:" + q.text(0);
}

// Tests that the caller's save was built on the current one; mu_ must be held. A missing save
// counts as an empty digest, so a first save passes with an empty base, while an empty base
// against an existing save is a conflict. The refusal carries the current digest for the caller to
// act on.
Outcome<void> Store::baseMatches(const std::string& accountId, const std::string& appId,
                                 const std::string& baseSHA, bool force) {
  if (force) return {};
  auto cur = cloudSaveLocked(accountId, appId);
  std::string current = cur ? cur->sha256 : "";
  if (baseSHA == current) return {};
  return refuse(409, "save_conflict",
                current.empty() ? "there is no cloud save to replace"
                                : "the cloud save has changed (it is now sha256=" + current + ")",
                {{"current_sha256", current}});
}

// An early answer that holds only for the moment of the call, as the lock is released on return.
// registerSave tests the base again before it writes.
Outcome<void> Store::checkSaveBase(const std::string& accountId, const std::string& appId,
                                   const std::string& baseSHA, bool force) {
  std::lock_guard lock(mu_);
  return baseMatches(accountId, appId, baseSHA, force);
}

// Base test, sealing and write share one lock, so of two clients starting from the same base with
// different contents, the second gets save_conflict. The base is tested first so that a conflict
// leaves the upload unsealed. force skips the base test, but not the object check in sealLocked.
Outcome<CloudSave> Store::registerSave(const std::string& accountId, const std::string& appId,
                                       const std::string& baseSHA, bool force,
                                       const StoredObject& obj) {
  std::lock_guard lock(mu_);
  DS_TRY(baseMatches(accountId, appId, baseSHA, force));
  DS_TRY(sealLocked(obj));
  CloudSave s{obj.key, obj.sha256, obj.sizeBytes, nowUnix()};
  writeCloudSaveLocked(accountId, appId, s);
  return s;
}

}  // namespace kiv::devserver
