// A sync session: one sync of one app, holding the app's lock, its
// ".running" lock and "_sync.lock" (in that order), knowing the app's cloud
// save metadata and the server and account it runs for. Every command that
// opens one calls unlock() on every way out (the destructor does too).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/kiv/creds.h"
#include "localfs/locks.h"
#include "saves/record/ledger.h"
#include "saves/locations/pattern.h"
#include "saves/record/journal.h"
#include "saves/record/metadata.h"
#include "saves/record/owner.h"
#include "saves/record/state.h"

namespace kiv {

// "cloud saves are off for " + os: the app declares no save paths for the
// OS this client acts on. Recognised by type.
struct savesOffError : ErrorInfo {
  std::string os;
  explicit savesOffError(std::string os_) : os(std::move(os_)) {}
  std::string message() const override { return "cloud saves are off for " + os; }
};

inline const Error errThisGameManaged = newError("this game's saves are managed by the kiv desktop app");

class syncSession {
 public:
  std::string dir;   // the save lock folder
  std::string slug;  // as the user typed it
  saveOwner owner;   // empty when off
  std::string name;  // the signed-in user's name (finds legacy state files)
  saveMetadata meta;
  bool off = false;  // no save paths for nativeOSKey: nothing to sync here
  std::vector<ledgerPattern> patterns;  // set by syncPrep for the ledger

  syncSession() = default;
  syncSession(syncSession&&) noexcept = default;
  syncSession& operator=(syncSession&&) noexcept = default;
  ~syncSession() { unlock(); }

  // Releases "_sync.lock", the ".running" lock, then the app lock.
  // Idempotent.
  void unlock();
  // Hands the ".running" lock to the caller, who holds it while the game
  // runs: no other sync of the app can start between this session and the
  // game.
  localfs::Lock takeRunningLock() { return std::move(runningLock); }
  // dir joined with localfs::appKey(slug) + suffix.
  std::string file(std::string_view suffix) const;
  // errThisGameManaged when the ".desktop" marker exists (not following a
  // link); a lookup failure other than "does not exist" is returned.
  [[nodiscard]] Error checkManaged() const;
  [[nodiscard]] Result<journalRead> journal() const;
  // Writes the journal for cloudSHA now, with the Windows save folders a
  // restore couldn't place; "record the restore: %w".
  [[nodiscard]] Error writeJournal(std::string_view cloudSHA, std::vector<std::string> unplacedRoots = {}) const;
  // Removes the journal; a missing one is fine.
  [[nodiscard]] Error finishRestore() const;
  // Writes a journal unless one is present (the first recorded sha wins).
  [[nodiscard]] Error markIncomplete(std::string_view cloudSHA) const;
  // Reads the state and moves legacy layouts; a legacy incomplete marker
  // becomes a journal. The result's legacyIncomplete is always empty.
  [[nodiscard]] Result<syncState> migrate() const;
  // Turns st.legacyIncomplete into a journal, clears it and writes st.
  [[nodiscard]] Error migrateIncomplete(const saveOwner& o, syncState& st) const;
  // Refuses an unforced push while a restore journal is present.
  [[nodiscard]] Error pushAllowed(bool force) const;

  // Held by beginSyncIn.
  localfs::Lock appLock;
  localfs::Lock runningLock;
  localfs::Lock syncLock;
};

// Opens a session in the lock folder dir: the app lock (appLockWait, no
// message, errAppBusy), the app's ".running" lock without waiting (held
// elsewhere: "SLUG is running; sync its saves when it has exited"; a game
// writes its saves while it runs), "_sync.lock" (syncLockWait, its wait
// message once, errSyncBusy), the save metadata, and for an app that declares save paths
// for nativeOSKey the account ("/v1/me"); otherwise off. On any error both
// locks are released.
[[nodiscard]] Result<syncSession> beginSyncIn(std::string_view dir, const creds& c, std::string_view slug,
                                              const localfs::LockWaiter& waiter = localfs::LockWaiter::standard());
// beginSyncIn(saveLockDir(), ...).
[[nodiscard]] Result<syncSession> beginSync(const creds& c, std::string_view slug);

// GET /v1/apps/SLUG/saves/metadata; "save_paths" decoded (absent or blank:
// empty; null: "save_paths must be an object, not null"; else "save_paths
// must be an object of windows/linux path lists; send {} to clear").
[[nodiscard]] Result<saveMetadata> fetchSaveMeta(std::string_view slug, std::string_view token);

struct accountIdentity {
  std::string id;
  std::string userName;
};
// GET /v1/me: "identify the account: %w"; an empty id: "identify the
// account: the server returned no id".
[[nodiscard]] Result<accountIdentity> currentAccount(std::string_view token);

// The API base in use (KIV_API_BASE when set and not empty, else the
// default) under normalizeServer.
std::string currentServer();

// "note: skipping save path %s (%s)" for every pattern without a root here.
std::vector<std::string> skippedNotes(const std::vector<savePattern>& patterns);

}  // namespace kiv
