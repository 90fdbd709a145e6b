/*
 * Keeps users, teams, apps and sign-ins in SQLite and creates the tables on opening. The methods
 * here take mu_ themselves, except issueTokens, whose callers must already hold it; mu_ isn't
 * recursive, so a locked method can't call one that locks. Access, refresh and team tokens and
 * device codes are stored as SHA-256 hashes, so a lookup hashes what the client sent. A device
 * sign-in goes from deviceInit through deviceDecide to deviceToken, and both it and login end in
 * issueTokens.
 */
#include "devserver/store.h"

#include <chrono>

#include "base/time.h"
#include "devserver/crypto.h"

namespace kiv::devserver {

namespace {

// The script runs at every opening, so each statement needs IF NOT EXISTS. That also means an
// edited table definition doesn't reach existing databases; a new column needs its own step in the
// constructor. The UNIQUE and primary key columns do real work: several methods insert first and
// take a failed insert as a clash.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE, password_hash TEXT NOT NULL,
  is_developer INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS teams (
  id TEXT PRIMARY KEY, slug TEXT NOT NULL UNIQUE, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS members (
  team_id TEXT NOT NULL REFERENCES teams(id), user_id TEXT NOT NULL REFERENCES users(id),
  role TEXT NOT NULL, PRIMARY KEY (team_id, user_id));
CREATE TABLE IF NOT EXISTS team_tokens (
  token_hash TEXT PRIMARY KEY, team_id TEXT NOT NULL REFERENCES teams(id),
  name TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS access_tokens (
  token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id),
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id),
  expires_at INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS device_codes (
  code_hash TEXT PRIMARY KEY, user_code TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, interval INTEGER NOT NULL,
  status TEXT NOT NULL, user_id TEXT);
CREATE TABLE IF NOT EXISTS apps (
  id TEXT PRIMARY KEY, slug TEXT NOT NULL UNIQUE COLLATE NOCASE, name TEXT NOT NULL,
  team_id TEXT NOT NULL REFERENCES teams(id), save_paths TEXT NOT NULL,
  save_paths_rev INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS versions (
  id TEXT PRIMARY KEY, app_id TEXT NOT NULL REFERENCES apps(id), semver TEXT NOT NULL,
  channel TEXT NOT NULL, notes_html TEXT NOT NULL, created_at INTEGER NOT NULL,
  seq INTEGER NOT NULL, UNIQUE (app_id, semver, channel));
CREATE TABLE IF NOT EXISTS builds (
  id TEXT PRIMARY KEY, version_id TEXT NOT NULL REFERENCES versions(id),
  fields TEXT NOT NULL, s3_key TEXT NOT NULL, sha256 TEXT NOT NULL,
  size_bytes INTEGER NOT NULL, requires_auth INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS signatures (
  build_id TEXT PRIMARY KEY REFERENCES builds(id), s3_key TEXT NOT NULL,
  size_bytes INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS patches (
  id TEXT PRIMARY KEY, from_build_id TEXT NOT NULL REFERENCES builds(id),
  to_build_id TEXT NOT NULL REFERENCES builds(id), s3_key TEXT NOT NULL,
  size_bytes INTEGER NOT NULL, created_at INTEGER NOT NULL,
  UNIQUE (from_build_id, to_build_id));
CREATE TABLE IF NOT EXISTS uploads (
  s3_key TEXT PRIMARY KEY, kind TEXT NOT NULL, owner TEXT NOT NULL, app_id TEXT NOT NULL,
  ref TEXT NOT NULL, size_bytes INTEGER NOT NULL, content_type TEXT NOT NULL,
  issued_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS objects (
  s3_key TEXT PRIMARY KEY, size_bytes INTEGER NOT NULL, sha256 TEXT NOT NULL,
  content_type TEXT NOT NULL, stored_at INTEGER NOT NULL, sealed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS cloud_saves (
  account_id TEXT NOT NULL, app_id TEXT NOT NULL REFERENCES apps(id),
  s3_key TEXT NOT NULL, sha256 TEXT NOT NULL, size_bytes INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, PRIMARY KEY (account_id, app_id));
)sql";

}  // namespace

// Wall-clock seconds, because expiries are stored and compared again after a restart, where a
// steady clock's values would mean nothing.
int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The nanoseconds must fit in 64 bits, which holds for times up to 9,223,372,036 seconds, in the
// year 2262.
std::string rfc3339(int64_t unix) { return formatRFC3339(timeFromUnixNanos(unix * 1000000000)); }

Store::Store(const std::string& dataDir) : db_(dataDir + "/kiv-devserver.db") {
  // The schema comes first so that refresh_tokens exists when its columns are listed below.
  db_.execScript(kSchema);
  // Databases made before sign-ins linked their two tokens.
  bool linked = false;
  // table_info returns one row per column with the name at index 1. SQLite can't add a column only
  // if it is missing, and adding it twice is an error, hence the search. A new database takes this
  // path too, since kSchema leaves access_hash out; rows from before the change hold NULL there.
  for (auto q = db_.prepare("PRAGMA table_info(refresh_tokens)"); q.next();) {
    linked = linked || q.text(1) == "access_hash";
  }
  if (!linked) db_.execScript("ALTER TABLE refresh_tokens ADD COLUMN access_hash TEXT");
}

// Returns a copy, so the caller reads one consistent set of values without holding the lock.
Settings Store::settings() {
  std::lock_guard lock(mu_);
  return settings_;
}

void Store::setSettings(const Settings& s) {
  std::lock_guard lock(mu_);
  settings_ = s;
}

std::string Store::summary() {
  std::lock_guard lock(mu_);
  // Up to five names of a table, then how many more.
  auto names = [this](const char* sql, const char* one, const char* many) {
    // Seven users give "7 users (a, b, c, d, e, …)": the total leads, five names follow and the
    // dots stand for the rest. An empty table gives just "0 users".
    std::vector<std::string> all;
    for (auto q = db_.prepare(sql); q.next();) all.push_back(q.text(0));
    std::string out = std::to_string(all.size()) + " " + (all.size() == 1 ? one : many);
    for (size_t i = 0; i < all.size() && i < 5; i++) out += (i == 0 ? " (" : ", ") + all[i];
    if (all.size() > 5) out += ", …";
    if (!all.empty()) out += ")";
    return out;
  };
  std::string users = names("SELECT username FROM users ORDER BY username", "user", "users");
  // The space matters: "0 users" matches but "10 users" doesn't. Only users count here, so a
  // database with teams but no users is also reported as empty.
  if (users.starts_with("0 ")) {
    return "the database is empty: start with --seed FILE to create users, teams and apps "
           "(devserver/README.md shows the file)";
  }
  return "the database holds " + users + ", " +
         names("SELECT slug FROM teams ORDER BY slug", "team", "teams") + " and " +
         names("SELECT slug FROM apps ORDER BY slug", "app", "apps");
}

// Lookup and insert share one lock, so two first calls can't make two secrets. The value stays in
// the database, so URLs signed before a restart still verify after it.
std::string Store::storageSecret() {
  std::lock_guard lock(mu_);
  auto q = db_.prepare("SELECT value FROM meta WHERE key = 'storage_secret'");
  if (q.next()) return q.text(0);
  std::string secret = randomHex(32);
  db_.prepare("INSERT INTO meta (key, value) VALUES ('storage_secret', ?1)").bind(secret).exec();
  return secret;
}

Outcome<std::string> Store::ensureUser(const std::string& username, const std::string& email,
                                       const std::string& password, bool isDeveloper) {
  if (username.empty() || email.empty() || password.empty()) {
    return badRequest("a user needs a username, an email and a password");
  }
  std::lock_guard lock(mu_);
  // Either match counts, because both columns are UNIQUE and an insert would clash on either. The
  // email ignores ASCII letter case through its column's collation; the user name doesn't. The
  // password and developer flag passed in are ignored when a user is found.
  auto q = db_.prepare("SELECT id FROM users WHERE username = ?1 OR email = ?2");
  q.bind(username, email);
  if (q.next()) return q.text(0);
  std::string id = newId();
  db_.prepare(
         "INSERT INTO users (id, username, email, password_hash, is_developer, created_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(id, username, email, hashPassword(password), isDeveloper, nowUnix())
      .exec();
  return id;
}

Outcome<std::string> Store::ensureTeam(const std::string& slug, const std::string& name) {
  if (slug.empty()) return badRequest("a team needs a slug");
  std::lock_guard lock(mu_);
  auto q = db_.prepare("SELECT id FROM teams WHERE slug = ?1");
  q.bind(slug);
  if (q.next()) return q.text(0);
  std::string id = newId();
  db_.prepare("INSERT INTO teams (id, slug, name) VALUES (?1, ?2, ?3)")
      .bind(id, slug, name.empty() ? slug : name)
      .exec();
  return id;
}

Outcome<void> Store::ensureMember(const std::string& teamSlug, const std::string& username,
                                  const std::string& role) {
  std::lock_guard lock(mu_);
  // Both slug and username are UNIQUE, so the product of the two tables leaves at most one row,
  // and none when either is missing. That is why the refusal names both.
  auto q = db_.prepare(
      "SELECT t.id, u.id FROM teams t, users u WHERE t.slug = ?1 AND u.username = ?2");
  q.bind(teamSlug, username);
  if (!q.next()) return notFound("no team " + teamSlug + " or no user " + username);
  // An existing membership is left alone, so a different role passed here doesn't change it.
  db_.prepare("INSERT OR IGNORE INTO members (team_id, user_id, role) VALUES (?1, ?2, ?3)")
      .bind(q.text(0), q.text(1), role.empty() ? "member" : role)
      .exec();
  return {};
}

Outcome<std::string> Store::ensureApp(const std::string& slug, const std::string& name,
                                      const std::string& teamSlug, const std::string& savePaths) {
  if (slug.empty()) return badRequest("an app needs a slug");
  std::lock_guard lock(mu_);
  // The slug column ignores ASCII letter case, so "Game" finds "game". An app that exists is
  // returned before the team is looked up, so an unknown team matters only for a new one.
  auto q = db_.prepare("SELECT id FROM apps WHERE slug = ?1");
  q.bind(slug);
  if (q.next()) return q.text(0);
  auto t = db_.prepare("SELECT id FROM teams WHERE slug = ?1");
  t.bind(teamSlug);
  if (!t.next()) return notFound("no team " + teamSlug);
  std::string id = newId();
  // Revisions start at 1. Empty save paths become "{}" because the column holds the JSON text of
  // an object.
  db_.prepare(
         "INSERT INTO apps (id, slug, name, team_id, save_paths, save_paths_rev) "
         "VALUES (?1, ?2, ?3, ?4, ?5, 1)")
      .bind(id, slug, name.empty() ? slug : name, t.text(0), savePaths.empty() ? "{}" : savePaths)
      .exec();
  return id;
}

Outcome<std::string> Store::createTeamToken(const std::string& teamSlug, const std::string& name,
                                            const std::string& token) {
  std::lock_guard lock(mu_);
  auto t = db_.prepare("SELECT id FROM teams WHERE slug = ?1");
  t.bind(teamSlug);
  if (!t.next()) return notFound("no team " + teamSlug);
  std::string plain = token.empty() ? newToken("kiv_tt_") : token;
  bool added = db_.prepare(
                      "INSERT INTO team_tokens (token_hash, team_id, name, created_at) "
                      "VALUES (?1, ?2, ?3, ?4)")
                   .bind(sha256Hex(plain), t.text(0), name, nowUnix())
                   .exec();
  // The hash is the primary key, so a failed insert is taken as a token that is already there. The
  // same token for the same team succeeds again and keeps its first name, which lets seeding be
  // repeated; for another team it is refused.
  if (!added) {
    auto same = db_.prepare("SELECT team_id FROM team_tokens WHERE token_hash = ?1");
    same.bind(sha256Hex(plain));
    if (!same.next() || same.text(0) != t.text(0)) {
      return refuse(409, "already_exists", "that token belongs to another team");
    }
  }
  return plain;
}

// The caller must hold mu_, which guards both settings_ and the inserts. Lifetimes are fixed at
// issue: with the default of 30 * 86400 = 2,592,000 seconds, a sign-in at 1,000,000 expires at
// 3,592,000, and later settings don't move it.
Tokens Store::issueTokens(const std::string& userId, const std::string& username) {
  Tokens t;
  int64_t now = nowUnix();
  t.access = newToken("kiv_at_");
  t.refresh = newToken("kiv_rt_");
  t.accessExpires = now + settings_.accessTTL;
  t.refreshExpires = now + settings_.refreshTTL;
  t.username = username;
  db_.prepare("INSERT INTO access_tokens (token_hash, user_id, expires_at) VALUES (?1, ?2, ?3)")
      .bind(sha256Hex(t.access), userId, t.accessExpires)
      .exec();
  // access_hash ties the pair together, so that logout can find the access token from the refresh
  // token alone.
  db_.prepare(
         "INSERT INTO refresh_tokens (token_hash, user_id, expires_at, access_hash) "
         "VALUES (?1, ?2, ?3, ?4)")
      .bind(sha256Hex(t.refresh), userId, t.refreshExpires, sha256Hex(t.access))
      .exec();
  return t;
}

Outcome<std::string> Store::checkUser(const std::string& login, const std::string& password) {
  std::string hash, id;
  {
    std::lock_guard lock(mu_);
    // One bound value serves both comparisons, so a login may be an email or a user name.
    auto q = db_.prepare("SELECT id, password_hash FROM users WHERE email = ?1 OR username = ?1");
    q.bind(login);
    if (q.next()) {
      id = q.text(0);
      hash = q.text(1);
    }
  }
  // The hash runs outside the lock so that one slow login doesn't hold up
  // every other request.
  if (id.empty() || !checkPassword(password, hash)) {
    return refuse(401, "invalid_credentials", "wrong email or password");
  }
  return id;
}

Outcome<std::string> Store::userIdByName(const std::string& login) {
  std::lock_guard lock(mu_);
  auto q = db_.prepare("SELECT id FROM users WHERE email = ?1 OR username = ?1");
  q.bind(login);
  if (!q.next()) return notFound("no such user " + login);
  return q.text(0);
}

Outcome<Tokens> Store::login(const std::string& email, const std::string& password) {
  if (email.empty() || password.empty()) return badRequest("email and password are required");
  // checkUser takes and releases mu_ itself, so it has to run before the lock below; calling it
  // with the lock held would lock the mutex twice in one thread.
  DS_ASSIGN(std::string id, checkUser(email, password));
  std::lock_guard lock(mu_);
  auto q = db_.prepare("SELECT username FROM users WHERE id = ?1");
  q.bind(id);
  q.next();
  return issueTokens(id, q.text(0));
}

void Store::logout(const std::string& refreshToken, const std::string& accessToken) {
  std::lock_guard lock(mu_);
  // The transaction makes the updates take effect together, so a sign-in isn't left half ended.
  Transaction tx(db_);
  // One second back is clearly expired for authenticate, which refuses expires_at <= now. MIN lets
  // the updates below only shorten a lifetime, so a token that ran out earlier keeps its older
  // time.
  int64_t past = nowUnix() - 1;
  if (!refreshToken.empty()) {
    std::string hash = sha256Hex(refreshToken);
    // An unknown refresh token, or one from before access_hash existed, makes the subquery NULL.
    // Nothing equals NULL, so no access token is touched.
    db_.prepare(
           "UPDATE access_tokens SET expires_at = MIN(expires_at, ?1) WHERE token_hash = "
           "(SELECT access_hash FROM refresh_tokens WHERE token_hash = ?2)")
        .bind(past, hash)
        .exec();
    db_.prepare("UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ?1").bind(hash).exec();
  }
  if (!accessToken.empty()) {
    db_.prepare("UPDATE access_tokens SET expires_at = MIN(expires_at, ?1) WHERE token_hash = ?2")
        .bind(past, sha256Hex(accessToken))
        .exec();
  }
  tx.commit();
}

void Store::expireAccessTokens(const std::string& username) {
  std::lock_guard lock(mu_);
  // An empty name makes the first condition true for every row. An unknown name gives an empty
  // list and changes nothing. Refresh tokens and team tokens are not affected.
  db_.prepare(
         "UPDATE access_tokens SET expires_at = ?1 WHERE ?2 = '' OR user_id IN "
         "(SELECT id FROM users WHERE username = ?2)")
      .bind(nowUnix() - 1, username)
      .exec();
}

// Tries the bearer as a user's access token first, then as a team token. A known but expired
// access token is refused at once, so the client can tell "token expired" from "invalid token".
Outcome<Account> Store::authenticate(const std::string& bearer) {
  if (bearer.empty()) return unauthorized("sign-in required");
  std::string hash = sha256Hex(bearer);
  std::lock_guard lock(mu_);
  auto q = db_.prepare(
      "SELECT u.id, u.username, u.email, u.is_developer, a.expires_at "
      "FROM access_tokens a JOIN users u ON u.id = a.user_id WHERE a.token_hash = ?1");
  q.bind(hash);
  if (q.next()) {
    // The expiry second already counts as expired: a token that expires at 100 is refused at 100.
    if (q.int64(4) <= nowUnix()) return unauthorized("token expired");
    return Account{q.text(0), q.text(1), q.text(2), q.int64(3) != 0, ""};
  }
  auto t = db_.prepare(
      "SELECT t.id, t.slug FROM team_tokens k JOIN teams t ON t.id = k.team_id "
      "WHERE k.token_hash = ?1");
  t.bind(hash);
  // A team token stands for the team itself: the id gets the "team:" prefix, the slug serves as
  // user name, and the developer flag is set. Its table has no expiry column, so there is no time
  // check.
  if (t.next()) return Account{"team:" + t.text(0), t.text(1), "", true, t.text(0)};
  return unauthorized("invalid token");
}

Json Store::me(const Account& who) {
  std::lock_guard lock(mu_);
  Json teams = Json::array();
  // A team token has no row in members, so its one team is read directly and given the role
  // "token".
  if (!who.tokenTeamId.empty()) {
    auto q = db_.prepare("SELECT slug, name FROM teams WHERE id = ?1");
    q.bind(who.tokenTeamId);
    while (q.next()) teams.push_back({{"slug", q.text(0)}, {"name", q.text(1)}, {"role", "token"}});
  } else {
    auto q = db_.prepare(
        "SELECT t.slug, t.name, m.role FROM members m JOIN teams t ON t.id = m.team_id "
        "WHERE m.user_id = ?1 ORDER BY t.slug");
    q.bind(who.id);
    while (q.next()) teams.push_back({{"slug", q.text(0)}, {"name", q.text(1)}, {"role", q.text(2)}});
  }
  return {{"id", who.id},
          {"username", who.username},
          {"email", who.email},
          {"is_developer", who.isDeveloper},
          {"teams", teams}};
}

DeviceStart Store::deviceInit() {
  std::lock_guard lock(mu_);
  DeviceStart d;
  d.deviceCode = newToken("kiv_dc_");
  d.expiresIn = settings_.deviceExpiresIn;
  d.interval = settings_.deviceInterval;
  int64_t now = nowUnix();
  // The user code is UNIQUE, so a clash with any stored code, even a used or expired one, fails
  // the insert and a new code is drawn. The device code stays the same across attempts.
  for (;;) {
    d.userCode = newUserCode();
    bool added = db_.prepare(
                        "INSERT INTO device_codes (code_hash, user_code, created_at, expires_at, "
                        "interval, status) VALUES (?1, ?2, ?3, ?4, ?5, 'pending')")
                     .bind(sha256Hex(d.deviceCode), d.userCode, now, now + d.expiresIn, d.interval)
                     .exec();
    if (added) return d;
  }
}

Outcome<Tokens> Store::deviceToken(const std::string& deviceCode) {
  if (deviceCode.empty()) return badRequest("device_code is required");
  std::lock_guard lock(mu_);
  // The join must be a LEFT JOIN: a pending code has no user yet, and an inner join would drop its
  // row and report the code as unknown.
  auto q = db_.prepare(
      "SELECT d.status, d.expires_at, d.user_id, u.username FROM device_codes d "
      "LEFT JOIN users u ON u.id = d.user_id WHERE d.code_hash = ?1");
  q.bind(sha256Hex(deviceCode));
  if (!q.next()) return refuse(400, "invalid_grant", "unknown device code");
  std::string status = q.text(0);
  // Used and denied are tested before the expiry, so a late poll still gets the real outcome. An
  // approval not collected in time is refused as expired. Only a live, undecided code reaches the
  // 401 that means waiting.
  if (status == "used") return refuse(410, "expired_token", "device code already used");
  if (status == "denied") return refuse(400, "access_denied", "the sign-in was denied");
  if (q.int64(1) <= nowUnix()) return refuse(410, "expired_token", "device code expired");
  if (status != "approved") return refuse(401, "authorization_pending", "waiting for approval");
  std::string userId = q.text(2), username = q.text(3);
  // The code is marked as used under the same lock as the status check, so two polls at once can't
  // both get tokens; the second sees "used" and gets a 410.
  db_.prepare("UPDATE device_codes SET status = 'used' WHERE code_hash = ?1")
      .bind(sha256Hex(deviceCode))
      .exec();
  return issueTokens(userId, username);
}

Outcome<std::string> Store::deviceDecide(const std::string& userCode, const std::string& userId,
                                         bool approve) {
  std::lock_guard lock(mu_);
  std::string code = userCode;
  if (code.empty()) {
    // Codes made within the same second share created_at, so rowid decides which is newest.
    auto q = db_.prepare(
        "SELECT user_code FROM device_codes WHERE status = 'pending' AND expires_at > ?1 "
        "ORDER BY created_at DESC, rowid DESC LIMIT 1");
    q.bind(nowUnix());
    if (!q.next()) return notFound("no pending device code");
    code = q.text(0);
  }
  auto q = db_.prepare("SELECT status, expires_at FROM device_codes WHERE user_code = ?1");
  q.bind(code);
  if (!q.next()) return notFound("no such code " + code);
  // Only a pending code can be decided, so a second approval or denial gets a 409 and the first
  // decision stands.
  if (q.text(0) != "pending") return refuse(409, "not_pending", "the code " + code + " was already " + q.text(0));
  if (q.int64(1) <= nowUnix()) return refuse(410, "expired_token", "the code " + code + " has expired");
  // A denial stores no user; deviceToken refuses such a code by its status before it reads the
  // user.
  db_.prepare("UPDATE device_codes SET status = ?1, user_id = ?2 WHERE user_code = ?3")
      .bind(approve ? "approved" : "denied", approve ? std::optional(userId) : std::nullopt, code)
      .exec();
  return code;
}

// The status is returned as stored. A pending code past its time still says "pending", so the
// caller has to compare expiresAt itself.
std::optional<Store::DeviceCode> Store::device(const std::string& userCode) {
  std::lock_guard lock(mu_);
  auto q = db_.prepare(
      "SELECT user_code, status, created_at, expires_at FROM device_codes WHERE user_code = ?1");
  q.bind(userCode);
  if (!q.next()) return std::nullopt;
  return DeviceCode{q.text(0), q.text(1), q.int64(2), q.int64(3)};
}

// An unknown id gives two empty strings, not a refusal.
std::pair<std::string, std::string> Store::userNames(const std::string& userId) {
  std::lock_guard lock(mu_);
  auto q = db_.prepare("SELECT username, email FROM users WHERE id = ?1");
  q.bind(userId);
  if (!q.next()) return {};
  return {q.text(0), q.text(1)};
}

Json Store::listDevices() {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  // Lists codes in every state, including used and expired ones, oldest first, with rowid ordering
  // those from the same second.
  auto q = db_.prepare(
      "SELECT user_code, status, expires_at FROM device_codes ORDER BY created_at, rowid");
  while (q.next()) {
    out.push_back({{"user_code", q.text(0)}, {"status", q.text(1)}, {"expires_at", rfc3339(q.int64(2))}});
  }
  return out;
}

}  // namespace kiv::devserver
