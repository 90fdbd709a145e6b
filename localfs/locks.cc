/*
 * Names the lock files and takes them, either by polling until a deadline or with a single
 * attempt. The named locks differ only in file name, timeout, message and error, and all go
 * through lockFileWait. A successful call hands the open file to the returned Lock. Time, sleep
 * and output come from a LockWaiter, so a caller can replace the real clock and waiting.
 */
#include "localfs/locks.h"

#include <cstdio>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "base/unicode_lower.h"
#include "base/print.h"
#include "localfs/durable.h"
#include "platform/env.h"
#include "platform/folders.h"

namespace kiv::localfs {
namespace {

// Creates the file when it is absent, so the file's existence says nothing about whether the lock
// is held.
Result<platform::File> openLockFile(const std::string& path) {
  return platform::openFile(
      path, platform::OpenOptions{platform::Access::readWrite, platform::Disposition::openAlways, 0600});
}

}  // namespace

Result<std::string> saveLockDir() {
  std::string base = platform::getEnv("LOCALAPPDATA");
  if (base.empty()) {
    KIV_ASSIGN(base, platform::userCacheDir());
  }
  return nativepath::join({base, "kiv", "locks"});
}

// A sibling of the lock folder: "/lad/kiv/locks" gives "/lad/kiv/save-backups".
std::string saveBackupsDirOf(std::string_view lockDir) {
  return nativepath::join(nativepath::dir(lockDir), kSaveBackupsName);
}

// Lowercased, so slugs that differ only in case share one lock, and their files don't collide on
// file systems that ignore case.
std::string appKey(std::string_view slug) { return unicodeLower(slug); }

std::string appLockName(std::string_view slug) { return appKey(slug) + ".lock"; }
std::string runningLockName(std::string_view slug) { return appKey(slug) + ".running"; }
std::string restoreJournalName(std::string_view slug) { return appKey(slug) + ".restoring"; }
std::string desktopMarkerName(std::string_view slug) { return appKey(slug) + ".desktop"; }

LockWaiter LockWaiter::standard() {
  // The steady clock keeps a change of the system time from stretching or cutting short a wait.
  return LockWaiter{
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      [](std::string_view line) {
        std::string s(line);
        s += '\n';
        printErr(s);
      },
  };
}

Result<bool> tryLock(platform::File& file) { return file.tryLock(); }

Result<Lock> lockFileWait(std::string_view folder, std::string_view name, const Error& timeoutErr,
                          std::chrono::milliseconds timeout, std::string_view message,
                          const LockWaiter& waiter) {
  if (Error err = mkdirAllDurable(folder, 0700)) return fail(err);
  std::string path = nativepath::join(folder, name);
  KIV_ASSIGN(platform::File f, openLockFile(path));
  const auto deadline = waiter.now() + timeout;
  // The file is opened once and polled. The attempt comes before the deadline check, so even a
  // zero timeout tries once, and a lock freed during the last sleep is still taken. The message is
  // printed only after the first failed attempt, so an uncontended lock stays silent.
  for (bool first = true;; first = false) {
    // The platform's lock error already reads "lock <path>: <reason>".
    KIV_ASSIGN(bool locked, tryLock(f));
    if (locked) return Lock(std::move(f));
    if (waiter.now() > deadline) return fail(timeoutErr);
    if (first && !message.empty()) waiter.print(message);
    waiter.sleep(lockPollInterval);
  }
}

// An empty Lock means another holder has it; an error means the attempt itself failed. The folder
// isn't created here, so it must exist.
Result<Lock> tryLockFileIn(std::string_view folder, std::string_view name) {
  KIV_ASSIGN(platform::File f, openLockFile(nativepath::join(folder, name)));
  KIV_ASSIGN(bool locked, tryLock(f));
  if (!locked) return Lock();
  return Lock(std::move(f));
}

Result<Lock> lockSaveAppIn(std::string_view folder, std::string_view slug, const LockWaiter& waiter) {
  return lockFileWait(folder, appLockName(slug), errAppBusy, appLockWait, "", waiter);
}

Result<Lock> lockSyncIn(std::string_view folder, const LockWaiter& waiter) {
  return lockFileWait(folder, kSyncLockName, errSyncBusy, syncLockWait, kSyncWaitMessage, waiter);
}

Result<Lock> lockAccountIn(std::string_view folder, const LockWaiter& waiter) {
  return lockFileWait(folder, kAccountLockName, errAccountBusy, accountLockWait,
                      kAccountWaitMessage, waiter);
}

// A missing file means not held. Any other failure to open or lock counts as held, so doubt errs
// towards a running session.
bool sessionLockHeld(std::string_view path) {
  auto f = platform::openFile(
      path, platform::OpenOptions{platform::Access::readWrite, platform::Disposition::openExisting});
  // On Windows the open itself fails with a sharing violation while the
  // desktop application holds the file; POSIX opens never fail that way,
  // so there the lock attempt below decides.
  if (!f) return !platform::isNotExist(f.error());
  auto locked = tryLock(*f);
  // Closing releases the lock if this attempt just took it.
  f->close().ignore();
  return !locked || !*locked;
}

}  // namespace kiv::localfs
