/*
 * Checks the switch's separate steps against real files in a temporary folder. The fixture points
 * the two global folder finders at that folder and puts them back afterwards, so a test can also
 * swap in a finder of its own that fails. Most checks create files with file() and dir(), call one
 * step, and compare the names left or returned, or the exact message. Names that almost match are
 * included on purpose, since deleting too much is as wrong as deleting too little.
 */
#include "saves/account/switch_steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/config.h"
#include "base/path.h"
#include "localfs/durable.h"
#include "localfs/locks.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"
#include "saves/locations/folder_finders.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

class SwitchSteps : public ::testing::Test {
 protected:
  // The original finders are saved before they are replaced, because they are globals that outlive
  // the test.
  void SetUp() override {
    root_ = tmp_.path();
    savedStates_ = syncStateDirs;
    savedSessions_ = desktopSessionsDir;
    syncStateDirs = [this]() -> Result<syncStateFolders> { return syncStateFolders{at("cli"), at("desk")}; };
    desktopSessionsDir = [this]() -> Result<std::string> { return at("desk/sessions"); };
  }
  void TearDown() override {
    syncStateDirs = savedStates_;
    desktopSessionsDir = savedSessions_;
  }
  std::string at(std::string_view rel) const { return nativepath::join(root_, nativepath::fromSlash(rel)); }
  // Through the platform layer, which takes UTF-8 names on every host.
  void dir(std::string_view rel) { ASSERT_FALSE(localfs::mkdirAllDurable(at(rel), 0700)); }
  // Creates the parent folders first, so tests can name deep paths directly.
  void file(std::string_view rel) {
    dir(nativepath::dir(nativepath::fromSlash(rel)));
    ASSERT_FALSE(localfs::testing::writeFile(at(rel), "x"));
  }
  // The files below root, relative and with "/".
  V files() const {
    V out;
    list("", out);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Returns through out because ASSERT_TRUE can only be used in a function returning void. Only
  // regular files are collected, so empty folders don't show in the result.
  void list(const std::string& rel, V& out) const {
    auto entries = platform::readDir(rel.empty() ? root_ : at(rel));
    ASSERT_TRUE(entries) << entries.error().message();
    for (const auto& e : *entries) {
      std::string sub = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.type == platform::FileType::directory) list(sub, out);
      if (e.type == platform::FileType::regular) out.push_back(sub);
    }
  }

  localfs::testing::TempDir tmp_;
  std::string root_;
  std::function<Result<syncStateFolders>()> savedStates_;
  std::function<Result<std::string>()> savedSessions_;
};

TEST_F(SwitchSteps, DropBaselines) {
  // Near misses that must survive: another app, a folder one level too deep, a longer suffix,
  // another file in the app's own folder, a state file directly in the desktop root, and the
  // switch's own journal.
  V kept{"cli/other.json",      "cli/sub/deeper/mygame.json", "cli/sub/mygame.json.bak", "desk/apps/other/savesync.json",
         "desk/apps/mygame/notes.json", "desk/savesync/a/b/mygame.json", "locks/_account.restoring",
         "locks/mygame.lock",   "locks/other.restoring",      "desk/mygame.json"};
  // One or more hits for each place searched, with differing case, including the non-ASCII "ÉPIC"
  // against the slug "épic".
  V dropped{"cli/mygame.json",      "cli/sub/MyGame.json",        "cli/s2/ÉPIC.json",
            "desk/savesync/a/mygame.json", "desk/savesync/b/MYGAME.json", "desk/apps/MyGame/savesync.json",
            "desk/apps/épic/savesync.json", "locks/mygame.restoring", "locks/ÉPIC.restoring",
            "cli/_account.json"};
  for (const auto& f : kept) file(f);
  for (const auto& f : dropped) file(f);
  dir("cli/sub2/mygame.json");  // not a regular file
  // The slug "_account" is the special case: its state file "cli/_account.json" goes, but
  // "locks/_account.restoring" stays.
  ASSERT_FALSE(dropBaselines(at("locks"), {"mygame", "épic", "_account"}));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(files(), kept);
  EXPECT_TRUE(fs::is_directory(at("cli/sub2/mygame.json")));

  // Missing folders are fine; a state folder that can't be found is the
  // finder's error.
  fs::remove_all(at("cli"));
  fs::remove_all(at("desk"));
  // Both state roots are gone now, which must be no error.
  ASSERT_FALSE(dropBaselines(at("locks"), {"mygame"}));
  syncStateDirs = []() -> Result<syncStateFolders> { return fail(newError("no state folder")); };
  EXPECT_EQ(dropBaselines(at("locks"), {"mygame"}).message(), "no state folder");
}

// A folder that can't be listed for a reason other than its absence (the
// tests run as root, so permissions don't do): a name too long to exist.
// Windows reports such a name as a missing path, so these cases are POSIX
// only.
const std::string kTooLong(300, 'n');

TEST_F(SwitchSteps, DropBaselinesListingFails) {
  if (kWindows) GTEST_SKIP() << "Windows reports a name too long as a missing path";
  // The first listing, that of the command line's state root, already fails, so the desktop folder
  // is never reached.
  syncStateDirs = [this]() -> Result<syncStateFolders> { return syncStateFolders{at(kTooLong), at("desk")}; };
  Error err = dropBaselines(at("locks"), {"g"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("drop the sync states: ")) << err.message();
}

TEST_F(SwitchSteps, Subdirs) {
  dir("d/B");
  dir("d/a");
  file("d/c");
  // Name order puts "B" before "a", since capitals sort first.
  EXPECT_EQ(*subdirs(at("d"), std::nullopt), (V{at("d/B"), at("d/a")}));
  // The filter holds the folded key "b" and still finds the folder "B", whose path keeps its real
  // spelling.
  EXPECT_EQ(*subdirs(at("d"), std::set<std::string>{"b"}), (V{at("d/B")}));
  EXPECT_EQ(*subdirs(at("none"), std::nullopt), V{});
  // Where the host refuses to create a link, this check is skipped rather than failed.
  if (!platform::symlink(at("d/a"), at("d/link"))) {
    EXPECT_EQ(subdirs(at("d"), std::nullopt)->size(), 2u);  // a link is no folder
  }
}

TEST_F(SwitchSteps, SwitchLocks) {
  // The lock folder doesn't exist yet, so just the slugs' own names come back, in the order given
  // and not sorted.
  EXPECT_EQ(*switchLocks(at("locks"), {"b", "a"}), (V{"b.lock", "b.running", "a.lock", "a.running"}));
  for (const char* f : {"locks/z.running", "locks/a.running", "locks/c.lock", "locks/m.running.bak"}) file(f);
  dir("locks/dir.running");
  // "a.running" is in the folder as well but appears once, "B" is folded to "b", and from the rest
  // only "z.running" qualifies: "c.lock" and "m.running.bak" have the wrong ending and
  // "dir.running" is a folder.
  EXPECT_EQ(*switchLocks(at("locks"), {"a", "B"}), (V{"a.lock", "a.running", "b.lock", "b.running", "z.running"}));
  if (!kWindows) {
    EXPECT_FALSE(switchLocks(at(kTooLong), {"a"}).has_value());
  }
}

TEST_F(SwitchSteps, DesktopSessionBlocker) {
  EXPECT_FALSE(desktopSessionBlocker());  // no sessions folder
  file("desk/sessions/readme.txt");
  // Nobody holds this lock yet, so the file alone must not block.
  file("desk/sessions/idle.lock");
  EXPECT_FALSE(desktopSessionBlocker());
  auto held = localfs::tryLockFileIn(at("desk/sessions"), "idle.lock");
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(desktopSessionBlocker().message(),
            "a game session of idle is still running or syncing its saves; switch when it has finished");
  // Released so that the next cases can only be blocked by their ".json" files; "idle.lock" itself
  // stays in the folder.
  held->release();
  // The shortest name that matches: cutting the five characters of ".json" leaves an empty game
  // name, hence the two spaces in the message below.
  file("desk/sessions/.json");
  EXPECT_EQ(desktopSessionBlocker().message(),
            "a game session of  is still running or syncing its saves; switch when it has finished");
  fs::remove(at("desk/sessions/.json"));
  file("desk/sessions/mygame-1.json");
  EXPECT_EQ(desktopSessionBlocker().message(),
            "a game session of mygame-1 is still running or syncing its saves; switch when it has finished");

  if (!kWindows) {
    desktopSessionsDir = [this]() -> Result<std::string> { return at(kTooLong); };
    EXPECT_TRUE(desktopSessionBlocker().message().starts_with("can't check for running games: "));
  }
  desktopSessionsDir = []() -> Result<std::string> {
    return fail(newError("the local application data folder can't be determined"));
  };
  EXPECT_EQ(desktopSessionBlocker().message(),
            "can't check for running games: the local application data folder can't be determined");
}

TEST_F(SwitchSteps, RemoveDurable) {
  file("d/x");
  ASSERT_FALSE(removeDurable(at("d"), "x"));
  EXPECT_FALSE(fs::exists(at("d/x")));
  // The second call finds no file and must still succeed.
  EXPECT_FALSE(removeDurable(at("d"), "x"));
}

TEST_F(SwitchSteps, DescribeSwitch) {
  struct {
    std::string_view mode;
    V slugs;
    bool resuming;
    std::string want;
  } cases[] = {
      {kTakeCloud, {"a", "b"}, false,
       "Switch this computer's cloud saves from kiv account u1 on https://old to account u2 on https://new.\n"
       "Games: a, b\n"
       "Their local save files are moved to a backup folder; each game's next sync restores the new account's "
       "cloud save.\nContinue? [y/N] "},
      {kKeepLocal, {}, true,
       "Finish switching this computer's cloud saves from kiv account u1 on https://old to account u2 on "
       "https://new.\n"
       "Their local save files stay; each game's next sync compares them with the new account's cloud save.\n"
       "Continue? [y/N] "},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    describeSwitch("HTTPS://Old/", "u1", {}, "https://new", "u2", c.mode, c.slugs, c.resuming);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want);
  }
}

}  // namespace
}  // namespace kiv
