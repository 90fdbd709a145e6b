#include "saves/sync/session.h"

#include "base/config.h"
#include "base/format.h"
#include "base/path.h"
#include "cmd/kiv/api.h"
#include "localfs/durable.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "saves/locations/folder_finders.h"
#include "saves/record/slug.h"

namespace kiv {

// ---- the session's own files -----------------------------------------------

void syncSession::unlock() {
  // The reverse of the order in which beginSyncIn took them.
  syncLock.release();
  runningLock.release();
  appLock.release();
}

// For the slug "MyGame" and ".restoring" this gives "mygame.restoring" in dir, so spellings that
// differ in case share their files.
std::string syncSession::file(std::string_view suffix) const {
  return nativepath::join(dir, localfs::appKey(slug) + std::string(suffix));
}

Error syncSession::checkManaged() const {
  auto info = platform::lstat(file(".desktop"));
  if (info) return errThisGameManaged;
  // Only a definite "does not exist" counts as unmanaged; after any other failure the marker might
  // be there, so the sync stops.
  if (platform::isNotExist(info.error())) return {};
  return info.error();
}

Result<journalRead> syncSession::journal() const { return readJournalFile(file(".restoring")); }

Error syncSession::writeJournal(std::string_view cloudSHA, std::vector<std::string> unplacedRoots) const {
  restoreJournal j{.CloudSHA = std::string(cloudSHA),
                   .StartedAt = formatRFC3339(platform::now()),
                   .UnplacedRoots = std::move(unplacedRoots)};
  if (Error err = localfs::writeAtomic(dir, localfs::restoreJournalName(slug), encodeJournal(j))) {
    return errorf("record the restore: %w", err);
  }
  return {};
}

Error syncSession::finishRestore() const {
  Error err = platform::removeFile(file(".restoring"));
  if (err && !platform::isNotExist(err)) return err;
  return {};
}

Error syncSession::markIncomplete(std::string_view cloudSHA) const {
  KIV_ASSIGN(journalRead j, journal());
  // A damaged journal counts as present too and is left as it is.
  if (j.present) return {};
  return writeJournal(cloudSHA);
}

// Markers arrive by two ways: one found in a legacy file goes through the callback, and one in the
// current state file comes back in st and is handled by migrateIncomplete. Legacy files are looked
// up by the user's name, current ones by account id.
Result<syncState> syncSession::migrate() const {
  KIV_ASSIGN(std::string root, saveStateRoot());
  KIV_ASSIGN(syncState st, migrateSyncStateIn(
                               root, owner.Server, owner.AccountID, name,
                               [this](std::string_view sha) { return markIncomplete(sha); }, slug));
  KIV_TRY(migrateIncomplete(owner, st));
  return st;
}

Error syncSession::migrateIncomplete(const saveOwner& o, syncState& st) const {
  if (st.legacyIncomplete.empty()) return {};
  // The journal is written before the marker is dropped from the state. If the run stops in
  // between, the marker is still in the file, and the next run finds the journal present and
  // merely clears the marker.
  KIV_TRY(markIncomplete(st.legacyIncomplete));
  st.legacyIncomplete.clear();
  return writeSyncState(o.Server, o.AccountID, slug, st);
}

Error syncSession::pushAllowed(bool force) const {
  KIV_ASSIGN(journalRead j, journal());
  // The journal is read first, so a failure to read it is returned even under force.
  if (!j.present || force) return {};
  return errorf(
      "the cloud save (sha256=%s) was only partly restored on this machine, so pushing could drop the files "
      "that didn't arrive; complete the pull (`kiv saves pull %s --force`) or replace the cloud copy with the "
      "local saves (`kiv saves push %s --force`)",
      shortHash(j.journal.CloudSHA), slug, slug);
}

// ---- opening -------------------------------------------------------------------

Result<syncSession> beginSyncIn(std::string_view dir, const creds& c, std::string_view slug,
                                const localfs::LockWaiter& waiter) {
  syncSession s;
  s.dir = std::string(dir);
  s.slug = std::string(slug);
  KIV_ASSIGN(s.appLock, localfs::lockSaveAppIn(dir, slug, waiter));
  // From here on every way out releases what is held: the session's
  // destructor frees "_sync.lock" before the others.
  //
  // A running game (started by kiv or by the desktop application) holds
  // ".running" for its whole life. It is tried after the app lock, so that
  // a second sync of the app still waits for the first one, and never
  // waited for; the session keeps it so that the game can't start under
  // the sync.
  KIV_ASSIGN(s.runningLock, localfs::tryLockFileIn(dir, localfs::runningLockName(slug)));
  if (!s.runningLock) return fail(errorf("%s is running; sync its saves when it has exited", slug));
  KIV_ASSIGN(s.syncLock, localfs::lockSyncIn(dir, waiter));
  KIV_ASSIGN(s.meta, fetchSaveMeta(slug, c.AccessToken));
  if (!s.meta.declares(nativeOSKey)) {
    // Nothing will be synced, so the account is not asked for.
    s.off = true;
    return s;
  }
  KIV_ASSIGN(accountIdentity who, currentAccount(c.AccessToken));
  s.owner = saveOwner{currentServer(), who.id};
  s.name = who.userName;
  return s;
}

Result<syncSession> beginSync(const creds& c, std::string_view slug) {
  KIV_ASSIGN(std::string dir, localfs::saveLockDir());
  return beginSyncIn(dir, c, slug);
}

// ---- what the server says ------------------------------------------------------

namespace {

Error decodeMeta(const Json& j, saveMetadata& m) {
  if (!j.is_object()) return errorf("expected an object, got %s", jsonKind(j));
  KIV_TRY(readBool(j, "exists", m.Exists));
  KIV_TRY(readString(j, "sha256", m.SHA256));
  KIV_TRY(readInt(j, "size_bytes", m.SizeBytes));
  KIV_TRY(readString(j, "updated_at", m.UpdatedAt));
  // Kept as text so that an absent field (empty) and a null one ("null") stay distinct for
  // decodeSavePaths, which accepts the first and refuses the second.
  if (const Json* raw = jsonField(j, "save_paths")) m.RawPaths = encodeCompact(*raw, false);
  return {};
}

}  // namespace

Result<saveMetadata> fetchSaveMeta(std::string_view slug, std::string_view token) {
  Json answer;
  // The slug is one path segment: joinPath escapes what a path can't hold.
  KIV_TRY(api("GET", "/v1/apps/" + std::string(slug) + "/saves/metadata", nullptr, &answer, token));
  saveMetadata m;
  if (Error err = decodeMeta(answer, m)) return fail(errorf("read the save metadata of %s: %w", slug, err));
  // The declaration's own messages say what is wrong with it.
  KIV_ASSIGN(m.SavePaths, decodeSavePaths(m.RawPaths));
  return m;
}

Result<accountIdentity> currentAccount(std::string_view token) {
  Json answer;
  if (Error err = api("GET", "/v1/me", nullptr, &answer, token)) return fail(errorf("identify the account: %w", err));
  accountIdentity who;
  Error err = expectObject(answer, "the account");
  // Each step runs only if the ones before it succeeded, so the first failure is the one reported.
  if (!err) err = readString(answer, "id", who.id);
  if (!err) err = readString(answer, "username", who.userName);
  if (err) return fail(errorf("identify the account: %w", err));
  // Catches an absent id as well as an empty one. The id is half of the owner that sync state is
  // stored under, so nothing may go on without it.
  if (who.id.empty()) return fail(newError("identify the account: the server returned no id"));
  return who;
}

// Normalizing keeps one server from becoming two owners, for instance when the base differs only
// in the case of the host or a trailing slash.
std::string currentServer() { return normalizeServer(apiBase()); }

std::vector<std::string> skippedNotes(const std::vector<savePattern>& patterns) {
  std::vector<std::string> notes;
  for (const savePattern& p : patterns) {
    if (p.root) continue;
    std::string reason = p.tok == "{INSTALL_DIR}" ? "only the kiv desktop app knows the game's install folder"
                                                  : p.tok + " isn't available on this machine";
    notes.push_back(sprintf("note: skipping save path %s (%s)", p.src, reason));
  }
  return notes;
}

}  // namespace kiv
