/*
 * Covers the names, the lock folder and the locking itself at three levels: several handles in one
 * process, the waiting loop on a fake clock, and helper processes that hold a lock or die with it.
 * The process tests run in real time and wait for a ready file where the helper must already hold
 * its lock. Results of the try functions carry two answers: whether the call worked, and whether
 * the Lock inside is held.
 */
#include "localfs/locks.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/config.h"
#include "base/path.h"
#include "localfs/testing/child.h"
#include "localfs/testing/env.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kiv::localfs {
namespace {

using namespace std::chrono_literals;
using testing::awaitReady;
using testing::Child;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// A waiter on the real clock that records what it would print.
LockWaiter recording(std::vector<std::string>& printed) {
  // The real clock and sleep stay in place, so tests with this waiter take as long as the wait
  // itself.
  LockWaiter w = LockWaiter::standard();
  // The vector is captured by reference and must outlive the waiter.
  w.print = [&printed](std::string_view line) { printed.emplace_back(line); };
  return w;
}

TEST(LockNames, LowerCasedSlugs) {
  EXPECT_EQ(appLockName("MyGame"), "mygame.lock");
  EXPECT_EQ(runningLockName("MyGame"), "mygame.running");
  EXPECT_EQ(restoreJournalName("MyGame"), "mygame.restoring");
  EXPECT_EQ(desktopMarkerName("MyGame"), "mygame.desktop");
  // Letters beyond ASCII lower-case too, so "ÉPIC" and "épic" share a lock.
  EXPECT_EQ(appLockName("ÉPIC"), appLockName("épic"));
  EXPECT_EQ(appKey("ΣΑΓΑ-Ⅻ"), "σαγα-ⅻ");
  // Bytes that aren't UTF-8 stay as they are.
  EXPECT_EQ(appKey("A\xff"), "a\xff");
  EXPECT_EQ(saveBackupsDirOf(nativepath::join({"/c", "kiv", "locks"})),
            nativepath::join({"/c", "kiv", "save-backups"}));
}

TEST(SaveLockDir, FromLocalAppDataOrCache) {
  testing::ScopedEnv env;
  // Both fallback variables are put in a known state first, so the result doesn't depend on the
  // machine's own environment.
  env.set("HOME", "/home/p");
  env.set("XDG_CACHE_HOME", std::nullopt);
  env.set("LOCALAPPDATA", "/lad");
  EXPECT_EQ(*saveLockDir(), nativepath::join({"/lad", "kiv", "locks"}));
  // The cache folder rules below, HOME and XDG_CACHE_HOME, are those of the other platforms.
  if constexpr (kWindows) return;
  // Set but empty, which must act like unset.
  env.set("LOCALAPPDATA", "");
  EXPECT_EQ(*saveLockDir(), "/home/p/.cache/kiv/locks");
  env.set("XDG_CACHE_HOME", "/xc");
  EXPECT_EQ(*saveLockDir(), "/xc/kiv/locks");
  env.set("XDG_CACHE_HOME", std::nullopt);
  // With neither variable there is no cache folder to fall back on, and the error comes through.
  env.set("HOME", std::nullopt);
  EXPECT_FALSE(saveLockDir());
}

// The lock must belong to the handle, not to the process. Classic POSIX record locks would let a
// second handle of the same process succeed.
TEST(Locks, HandlesInOneProcessExcludeEachOther) {
  TempDir dir;
  auto first = tryLockFileIn(dir.path(), "_sync.lock");
  ASSERT_TRUE(first && *first);
  auto second = tryLockFileIn(dir.path(), "_sync.lock");
  ASSERT_TRUE(second) << second.error().message();
  // The call worked, but its Lock is empty: being held elsewhere is no error.
  EXPECT_FALSE(*second);
  first->release();
  // A second release must do nothing.
  first->release();
  auto third = tryLockFileIn(dir.path(), "_sync.lock");
  ASSERT_TRUE(third && *third);
  // The file stays, empty, after every release.
  third->release();
  EXPECT_EQ(platform::lstat(dir.join("_sync.lock"))->size, 0);
}

// A single attempt leaves a missing folder missing, whereas lockFileWait makes each level of it,
// here both "kiv" and "locks", with owner-only access.
TEST(Locks, FolderHandling) {
  TempDir dir;
  std::string lockDir = nativepath::join({dir.path(), "kiv", "locks"});
  auto missing = tryLockFileIn(lockDir, "_account.lock");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotExist(missing.error())) << missing.error().message();

  auto lock = lockFileWait(lockDir, "_account.lock", errAccountBusy, 1s, kAccountWaitMessage);
  ASSERT_TRUE(lock && *lock) << lock.error().message();
  if constexpr (!kWindows) {
    EXPECT_EQ(platform::lstat(nativepath::join(dir.path(), "kiv"))->perm, 0700u);
    EXPECT_EQ(platform::lstat(lockDir)->perm, 0700u);
    EXPECT_EQ(platform::lstat(lock->path())->perm, 0600u);
  }

  // A lock folder that is a file is the folder error, not a time-out.
  ASSERT_FALSE(testing::writeFile(dir.join("file"), ""));
  auto refused = lockSaveAppIn(dir.join("file"), "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to use " + dir.join("file") + ": not a real directory");
}

// The waiting loop on a fake clock: the message comes once, after the
// first failed attempt, and never when the deadline has already passed.
TEST(LockFileWait, PollsAndPrintsOnce) {
  TempDir dir;
  auto holder = tryLockFileIn(dir.path(), "_sync.lock");
  ASSERT_TRUE(holder && *holder);
  // The loop gives up at the first failed try later than the time-out. For 1000 ms the tries at 0
  // to 1000 each sleep, 11 in all, and the one at 1100 ends it. For 250 ms the sleeps follow 0,
  // 100 and 200. At 0 ms, 0 > 0 is false, so there is one sleep and one message; at -1 ms the
  // first failure ends the wait at once.
  struct Case {
    std::chrono::milliseconds timeout;
    int wantSleeps;
    size_t wantPrints;
  } cases[] = {{1000ms, 11, 1}, {250ms, 3, 1}, {0ms, 1, 1}, {-1ms, 0, 0}};
  for (const auto& c : cases) {
    // Time moves only when the loop sleeps, so the counts are exact.
    Clock::time_point now{};
    int sleeps = 0;
    std::vector<std::string> printed;
    LockWaiter w{[&] { return now; },
                 [&](std::chrono::milliseconds d) {
                   EXPECT_EQ(d, lockPollInterval);
                   sleeps++;
                   now += d;
                 },
                 [&](std::string_view l) { printed.emplace_back(l); }};
    auto r = lockFileWait(dir.path(), "_sync.lock", errSyncBusy, c.timeout, kSyncWaitMessage, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errSyncBusy);
    EXPECT_EQ(sleeps, c.wantSleeps) << c.timeout.count();
    EXPECT_EQ(printed.size(), c.wantPrints) << c.timeout.count();
    if (!printed.empty()) {
      EXPECT_EQ(printed[0], "waiting for another kiv save sync to finish…");
    }
  }
}

TEST(LocksAcrossProcesses, ContendedSyncLockWaitsThenTakes) {
  TempDir dir;
  Child child(KIV_LOCALFS_HELPER, {"hold", dir.path(), "_sync.lock", "250", dir.join("ready")});
  // Without this wait the test could take the lock before the helper does and see no message.
  awaitReady(dir.join("ready"));
  std::vector<std::string> printed;
  auto lock = lockSyncIn(dir.path(), recording(printed));
  ASSERT_TRUE(lock && *lock) << lock.error().message();
  EXPECT_EQ(printed, std::vector<std::string>{std::string(kSyncWaitMessage)});
  EXPECT_EQ(child.wait().status, 0);
}

TEST(LocksAcrossProcesses, AppLockTimesOutSilently) {
  TempDir dir;
  // The holder keeps the lock for 6500 ms, longer than the 5000 ms of appLockWait. Its file name
  // is in lower case while the slug below is "MyGame", so the two meet only through appKey.
  Child child(KIV_LOCALFS_HELPER, {"hold", dir.path(), "mygame.lock", "6500", dir.join("ready")});
  awaitReady(dir.join("ready"));
  std::vector<std::string> printed;
  auto start = Clock::now();
  auto lock = lockSaveAppIn(dir.path(), "MyGame", recording(printed));
  auto waited = Clock::now() - start;
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), errAppBusy);
  EXPECT_EQ(lock.error().message(), "a sync or update for this app is already running");
  EXPECT_GE(waited, 5000ms);
  // The first try past the deadline comes up to one 100 ms poll late, which leaves 50 ms for slow
  // sleeps.
  EXPECT_LE(waited, 5150ms);
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(child.wait().status, 0);
}

TEST(LocksAcrossProcesses, KilledHolderReleases) {
  TempDir dir;
  Child child(KIV_LOCALFS_HELPER, {"die", dir.path(), "_account.lock", dir.join("ready")});
  // 128 + 9 is the usual status for a process ended by signal 9, SIGKILL, which leaves it no
  // chance to clean up.
  EXPECT_EQ(child.wait().status, 128 + 9);
  // Shows that the helper got as far as its ready file; without this, a lock that was never taken
  // would pass too.
  ASSERT_TRUE(platform::lstat(dir.join("ready")));
  auto lock = tryLockFileIn(dir.path(), "_account.lock");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(*lock);
}

TEST(LocksAcrossProcesses, SessionLockHeld) {
  TempDir dir;
  std::string session = dir.join("s1.lock");
  // A missing file is not held, and asking must not create it.
  EXPECT_FALSE(sessionLockHeld(session));
  EXPECT_TRUE(platform::isNotExist(platform::lstat(session).error()));

  {
    Child child(KIV_LOCALFS_HELPER, {"hold", dir.path(), "s1.lock", "300", dir.join("ready")});
    awaitReady(dir.join("ready"));
    EXPECT_TRUE(sessionLockHeld(session));
    EXPECT_EQ(child.wait().status, 0);
  }
  // The helper's file is still there, so this answer comes from a lock attempt, not from a missing
  // file.
  EXPECT_FALSE(sessionLockHeld(session));
  // The check took the lock only for a moment.
  auto lock = tryLockFileIn(dir.path(), "s1.lock");
  ASSERT_TRUE(lock && *lock);
  // Held by another handle of this process counts too.
  EXPECT_TRUE(sessionLockHeld(session));
}

}  // namespace
}  // namespace kiv::localfs
