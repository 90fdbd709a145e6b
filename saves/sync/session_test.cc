#include "saves/sync/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/config.h"
#include "base/json.h"
#include "base/path.h"
#include "localfs/durable.h"
#include "localfs/testing/child.h"
#include "localfs/testing/env.h"
#include "localfs/testing/tempdir.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "saves/locations/folder_finders.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using localfs::testing::awaitReady;
using localfs::testing::Child;
using localfs::testing::readFile;
using localfs::testing::ScopedEnv;
using localfs::testing::TempDir;
using localfs::testing::writeFile;
using Clock = std::chrono::steady_clock;

// A session over a lock folder, without locks or a server.
syncSession sessionIn(const std::string& dir, std::string slug) {
  syncSession s;
  s.dir = dir;
  s.slug = std::move(slug);
  s.owner = saveOwner{"https://kiv.example", "acct-1"};
  s.name = "player";
  return s;
}

TEST(SyncSessionFiles, NamesUseTheLowerCasedSlug) {
  syncSession s = sessionIn("locks", "ÉPIC Game");
  EXPECT_EQ(s.file(".restoring"), nativepath::join("locks", "épic game.restoring"));
  EXPECT_EQ(s.file(".desktop"), nativepath::join("locks", "épic game.desktop"));
}

TEST(SyncSessionFiles, DesktopMarker) {
  TempDir dir;
  syncSession s = sessionIn(dir.path(), "MyGame");
  EXPECT_FALSE(s.checkManaged());
  // Any entry of that name counts, a folder too.
  ASSERT_FALSE(platform::mkdir(dir.join("mygame.desktop"), 0700));
  Error err = s.checkManaged();
  EXPECT_TRUE(is(err, errThisGameManaged));
  EXPECT_EQ(err.message(), "this game's saves are managed by the kiv desktop app");
}

TEST(SyncSessionFiles, JournalLifecycle) {
  TempDir dir;
  syncSession s = sessionIn(dir.path(), "MyGame");
  auto j = s.journal();
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->present);
  EXPECT_FALSE(s.pushAllowed(false));

  std::string sha(64, 'c');
  ASSERT_FALSE(s.markIncomplete(sha));
  auto text = readFile(dir.join("mygame.restoring"));
  ASSERT_TRUE(text);
  auto parsed = Json::parse(*text);
  EXPECT_EQ(parsed["cloud_sha"], sha);
  std::string started = parsed["started_at"];
  ASSERT_EQ(started.size(), 20u) << started;
  EXPECT_EQ(started.back(), 'Z');
  EXPECT_EQ(*text, R"({"cloud_sha":")" + sha + R"(","started_at":")" + started + R"("})");

  // The first recorded sha and time win.
  ASSERT_FALSE(s.markIncomplete(std::string(64, 'd')));
  EXPECT_EQ(*readFile(dir.join("mygame.restoring")), *text);

  Error refused = s.pushAllowed(false);
  EXPECT_EQ(refused.message(),
            "the cloud save (sha256=cccccccccccc) was only partly restored on this machine, so pushing could drop "
            "the files that didn't arrive; complete the pull (`kiv saves pull MyGame --force`) or replace the cloud "
            "copy with the local saves (`kiv saves push MyGame --force`)");
  EXPECT_FALSE(s.pushAllowed(true));

  // A damaged journal still blocks, with an unknown sha.
  ASSERT_FALSE(writeFile(dir.join("mygame.restoring"), "{half"));
  EXPECT_NE(s.pushAllowed(false).message().find("(sha256=(none))"), std::string::npos);
  // One that carries a rebinding belongs to another program: no journal.
  ASSERT_FALSE(writeFile(dir.join("mygame.restoring"), R"({"cloud_sha":"x","rebind_to":{"a":1}})"));
  EXPECT_FALSE(s.pushAllowed(false));

  ASSERT_FALSE(s.finishRestore());
  EXPECT_FALSE(platform::lstat(dir.join("mygame.restoring")));
  EXPECT_FALSE(s.finishRestore());

  // A journal that can't be written is named as such.
  syncSession nowhere = sessionIn(dir.join("missing"), "MyGame");
  Error err = nowhere.writeJournal(sha);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("record the restore: ")) << err.message();
}

TEST(SyncSessionFiles, MigrateTurnsIncompleteMarkersIntoTheJournal) {
  TempDir dir;
  ScopedEnv env;
  env.set("APPDATA", dir.join("appdata"));
  env.set("XDG_CONFIG_HOME", dir.join("appdata"));
  env.set("KIV_API_BASE", "https://kiv.example");
  ASSERT_FALSE(platform::mkdir(dir.join("locks"), 0700));
  syncSession s = sessionIn(dir.join("locks"), "MyGame");
  auto root = saveStateRoot();
  ASSERT_TRUE(root);

  // The current file's own marker: journal written, marker dropped from the
  // file.
  syncState st;
  st.ServerSHA256 = std::string(64, 'a');
  st.legacyIncomplete = std::string(64, 'b');
  std::string current = nativepath::join(stateDirIn(*root, s.owner.Server, s.owner.AccountID), "MyGame.json");
  ASSERT_FALSE(localfs::mkdirAllDurable(nativepath::dir(current), 0700));
  ASSERT_FALSE(writeFile(current, R"({"server_sha256":")" + st.ServerSHA256 + R"(","incomplete":")" +
                                      st.legacyIncomplete + R"("})"));
  auto got = s.migrate();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->legacyIncomplete, "");
  EXPECT_EQ(got->ServerSHA256, st.ServerSHA256);
  auto j = s.journal();
  ASSERT_TRUE(j && j->present);
  EXPECT_EQ(j->journal.CloudSHA, st.legacyIncomplete);
  EXPECT_EQ(*readFile(current), "{\n  \"server_sha256\": \"" + st.ServerSHA256 + "\",\n  \"local_fp\": null\n}");

  // A legacy file's marker goes through the same journal (kept: the first
  // recorded sha wins).
  ASSERT_FALSE(s.finishRestore());
  ASSERT_FALSE(platform::removeFile(current));
  std::string legacy = nativepath::join(stateDirIn(*root, s.owner.Server, "player"), "MyGame.json");
  ASSERT_FALSE(localfs::mkdirAllDurable(nativepath::dir(legacy), 0700));
  ASSERT_FALSE(writeFile(legacy, R"({"server_sha256":"l","incomplete":"legacy-sha"})"));
  got = s.migrate();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ServerSHA256, "l");
  j = s.journal();
  ASSERT_TRUE(j && j->present);
  EXPECT_EQ(j->journal.CloudSHA, "legacy-sha");
  EXPECT_FALSE(platform::lstat(legacy));
}

TEST(SyncSessionNotes, SkippedPaths) {
  auto pattern = [](std::string src, std::string tok, bool reachable) {
    savePattern p;
    p.src = std::move(src);
    p.tok = std::move(tok);
    if (reachable) p.root = saveRoot{"HOME", "/home/p"};
    return p;
  };
  EXPECT_EQ(skippedNotes({pattern("{HOME}/a/**", "{HOME}", true), pattern("{INSTALL_DIR}/s/*", "{INSTALL_DIR}", false),
                          pattern("{DOCUMENTS}/a", "{DOCUMENTS}", false),
                          pattern("{DOCUMENTS}/b", "{DOCUMENTS}", false)}),
            (std::vector<std::string>{
                "note: skipping save path {INSTALL_DIR}/s/* (only the kiv desktop app knows the game's install folder)",
                "note: skipping save path {DOCUMENTS}/a ({DOCUMENTS} isn't available on this machine)",
                "note: skipping save path {DOCUMENTS}/b ({DOCUMENTS} isn't available on this machine)"}));
}

// ---- the locks, across real processes -------------------------------------

// What a helper printed, with the line ends of a text-mode stream on
// Windows made plain.
platform::ProcessResult plain(platform::ProcessResult r) {
  for (std::string* s : {&r.out, &r.err}) std::erase(*s, '\r');
  return r;
}

class SyncSessionLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sync helpers inherit an API base where nothing answers, so that a
    // session that got past its locks ends at the metadata request.
    env_.set("KIV_API_BASE", "http://127.0.0.1:9");
    env_.set("KIV_TOKEN", "t");
  }
  // A helper that holds the lock file of that name in the lock folder for
  // holdMs, once it holds it.
  std::unique_ptr<Child> hold(const std::string& lock, const std::string& holdMs) {
    std::string ready = dir_.join("ready");
    auto holder =
        std::make_unique<Child>(KIV_LOCALFS_HELPER, std::vector<std::string>{"hold", dir_.path(), lock, holdMs, ready});
    awaitReady(ready);
    return holder;
  }
  // A helper opening a session of slug in the lock folder, closed at once.
  std::unique_ptr<Child> open(const std::string& slug) {
    return std::make_unique<Child>(KIV_SYNC_HELPER, std::vector<std::string>{"open", dir_.path(), slug, "0"});
  }

  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(SyncSessionLocks, SameAppFailsAfterItsWaitSilently) {
  // The holder takes the app lock the way any program following the lock
  // convention does, under the lower-cased slug.
  auto holder = hold("mygame.lock", "15000");
  auto second = open("MyGame");
  platform::ProcessResult r = plain(second->wait());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: a sync or update for this app is already running\n");
  EXPECT_GE(second->took(), 5s);
  EXPECT_LT(second->took(), 14s) << "it waited for the holder instead of giving up";
  EXPECT_EQ(holder->wait().status, 0);
  // Nothing but the lock files was made.
  EXPECT_FALSE(platform::lstat(dir_.join("mygame.restoring")));
}

TEST_F(SyncSessionLocks, RunningGameRefusesTheSyncAtOnce) {
  // The holder is a running game of the app, under the lower-cased slug.
  auto holder = hold("mygame.running", "8000");
  auto second = open("MyGame");
  platform::ProcessResult r = plain(second->wait());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: MyGame is running; sync its saves when it has exited\n");
  EXPECT_LT(second->took(), 5s) << "it waited instead of refusing";
  // The app lock was given back on the way out.
  auto app = localfs::tryLockFileIn(dir_.path(), "mygame.lock");
  ASSERT_TRUE(app && *app);
  // A game of another app is no reason to refuse: that session gets past
  // its locks (and fails at the server, which isn't there).
  platform::ProcessResult other = plain(open("other-game")->wait());
  EXPECT_EQ(other.err.find("is running"), std::string::npos) << other.err;
  EXPECT_TRUE(other.err.starts_with("error: ")) << other.err;
  EXPECT_EQ(holder->wait().status, 0);
}

TEST_F(SyncSessionLocks, OtherAppWaitsForTheSyncLockOnce) {
  auto holder = hold("_sync.lock", "1500");
  auto second = open("other-game");
  platform::ProcessResult r = plain(second->wait());
  EXPECT_EQ(holder->wait().status, 0);
  // It waited, said so once, and went on to the server once the lock was
  // free (which isn't there: the metadata request is what fails).
  const std::string waiting = "waiting for another kiv save sync to finish…\n";
  ASSERT_TRUE(r.err.starts_with(waiting)) << r.err;
  EXPECT_EQ(r.err.find(waiting, waiting.size()), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("another kiv save sync is running"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.substr(waiting.size()).starts_with("error: ")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_GE(second->took(), 1s);
  // Both locks were released on the way out: another session gets them at
  // once.
  auto app = localfs::tryLockFileIn(dir_.path(), "other-game.lock");
  ASSERT_TRUE(app && *app);
  auto sync = localfs::tryLockFileIn(dir_.path(), "_sync.lock");
  ASSERT_TRUE(sync && *sync);
}

}  // namespace
}  // namespace kiv
