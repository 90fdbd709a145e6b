// Lock files: exclusive byte-range locks on byte 0 of small files in the
// lock folder, shared as a contract with other kiv processes and with the
// desktop application. A lock lives exactly as long as the open handle of
// its file: releasing (closing) it, or the death of the process, frees it.
// The files' content is never read or written and the files are never
// deleted.
//
// Lock order within a process: an app lock, then "_sync.lock", then
// "_account.lock". Nothing waits for "_account.lock" while holding it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace kiv::localfs {

// ---- the lock folder and its names ------------------------------------------

// $LOCALAPPDATA when set and not empty, else the user's cache folder,
// joined with "kiv" and "locks". Not created here. Errors: the platform's
// (no cache folder).
Result<std::string> saveLockDir();
// The folder "save-backups" beside the lock folder (its parent joined with
// "save-backups").
std::string saveBackupsDirOf(std::string_view lockDir);

inline constexpr std::string_view kAccountLockName = "_account.lock";
inline constexpr std::string_view kSyncLockName = "_sync.lock";
inline constexpr std::string_view kAccountLedgerName = "_account.json";
inline constexpr std::string_view kSwitchJournalName = "_account.restoring";
inline constexpr std::string_view kSaveBackupsName = "save-backups";
// The key of an app in the lock folder and in the account ledger: the slug
// under the Unicode simple lower-case mapping (base/unicode_lower.h), so
// slugs that differ only in letter case share one lock, journal and ledger
// entry. Every per-app name below is formed from it.
std::string appKey(std::string_view slug);
// Per-app names: appKey(slug) and a suffix.
std::string appLockName(std::string_view slug);          // slug + ".lock"
std::string runningLockName(std::string_view slug);      // slug + ".running"
std::string restoreJournalName(std::string_view slug);   // slug + ".restoring"
std::string desktopMarkerName(std::string_view slug);    // slug + ".desktop"

// ---- waiting ----------------------------------------------------------------

inline constexpr std::chrono::milliseconds accountLockWait{30'000};
inline constexpr std::chrono::milliseconds syncLockWait{300'000};
inline constexpr std::chrono::milliseconds appLockWait{5'000};
inline constexpr std::chrono::milliseconds lockPollInterval{100};

inline const Error errAccountBusy = newError("another kiv save operation is running; try again");
inline const Error errSyncBusy =
    newError("another kiv save sync is running; try again when it finishes");
inline const Error errAppBusy = newError("a sync or update for this app is already running");

inline constexpr std::string_view kAccountWaitMessage = "waiting for another kiv save operation…";
inline constexpr std::string_view kSyncWaitMessage = "waiting for another kiv save sync to finish…";

// The clock, the sleeper and the message printer of lockFileWait; the
// defaults are the steady clock, a real sleep and standard error (the
// message followed by a line break).
struct LockWaiter {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string_view line)> print;
  static LockWaiter standard();
};

// A held lock. Empty when default-made or after release(); release (or the
// destructor) closes the lock file, which frees the lock.
class Lock {
 public:
  Lock() = default;
  explicit Lock(platform::File f) : file_(std::move(f)) {}
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept = default;
  explicit operator bool() const { return file_.isOpen(); }
  // Idempotent; a close error cannot undo anything and is dropped.
  void release() { file_.close().ignore(); }
  const std::string& path() const { return file_.path(); }

 private:
  platform::File file_;
};

// The lock on byte 0 of an open file, without waiting: true when taken,
// false (no error) when another handle holds it, else the error.
Result<bool> tryLock(platform::File& file);

// Creates folder (0700, durable), opens folder/name for reading and writing
// (created 0600 when absent, never truncated) and tries the lock at once,
// then every lockPollInterval until timeout has passed. The message, when
// not empty, is printed once after the first failed attempt if the deadline
// has not already passed. At the time-out: timeoutErr unchanged. A failed
// lock call: "lock %s: %w" (the file's path). Folder and open errors: the
// platform's, unchanged.
Result<Lock> lockFileWait(std::string_view folder, std::string_view name, const Error& timeoutErr,
                          std::chrono::milliseconds timeout, std::string_view message,
                          const LockWaiter& waiter = LockWaiter::standard());

// One attempt: the lock, or an empty Lock (no error) when it is held
// elsewhere, or an error. The folder is not created.
Result<Lock> tryLockFileIn(std::string_view folder, std::string_view name);

// lockFileWait(folder, appLockName(slug), errAppBusy, appLockWait, no message).
Result<Lock> lockSaveAppIn(std::string_view folder, std::string_view slug,
                           const LockWaiter& waiter = LockWaiter::standard());
// "_sync.lock" with syncLockWait, errSyncBusy and kSyncWaitMessage.
Result<Lock> lockSyncIn(std::string_view folder, const LockWaiter& waiter = LockWaiter::standard());
// "_account.lock" with accountLockWait, errAccountBusy and kAccountWaitMessage.
Result<Lock> lockAccountIn(std::string_view folder,
                           const LockWaiter& waiter = LockWaiter::standard());

// Whether another handle holds the lock of the existing file at path; a
// missing file is false and is not created; a file that cannot be opened
// for another reason counts as held.
bool sessionLockHeld(std::string_view path);

}  // namespace kiv::localfs
