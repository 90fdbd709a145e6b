// kiv saves switch-account killed at every step: a tracer kills kiv just
// before its Nth rename, link or unlink, for every N that an uninterrupted
// run reaches, each time from a fresh copy of the computer's folders. After
// every kill nothing of the old account's save files is lost (the files in
// the game folders and in the backup folder are, by name and bytes, the
// files of the start), an unfinished switch blocks every sync with its
// "didn't finish" text and is refused to another account and to the other
// mode, and the same account running the switch again completes it.
//
// Linux only: the tracer is strace's syscall fault injection. The Windows
// stage skips these tests.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "localfs/testing/env.h"
#include "localfs/testing/kill_steps.h"
#include "tests/e2e/switch_computer.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using localfs::testing::Tree;

// The save files as a multiset of (file name, bytes): where a file lies
// changes with the switch, what it is doesn't. The note of the switch's
// backup folder is no save file.
std::multiset<std::pair<std::string, std::string>> contents(const std::vector<Tree>& trees) {
  std::multiset<std::pair<std::string, std::string>> out;
  for (const auto& t : trees) {
    for (const auto& [rel, bytes] : t) {
      std::string name = fs::path(rel).filename().string();
      if (name != ".kiv-kept.json") out.emplace(name, bytes);
    }
  }
  return out;
}

class SwitchCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kivIsWindows()) GTEST_SKIP() << "the crash tests trace the Linux build with strace";
    ASSERT_TRUE(pc_.start());
    // The traced runs inherit this process's environment: the same folders.
    const std::string r = pc_.home.root();
    env_.set("HOME", r + "/home");
    env_.set("XDG_CONFIG_HOME", r + "/config");
    env_.set("XDG_CACHE_HOME", r + "/cache");
    env_.set("XDG_DATA_HOME", r + "/data");
    env_.set("XDG_STATE_HOME", r + "/state");
    env_.set("APPDATA", r + "/appdata");
    env_.set("LOCALAPPDATA", r + "/localappdata");
    env_.set("USERPROFILE", r + "/home");
    env_.set("KIV_API_BASE", pc_.server->baseURL());
    env_.set("KIV_TOKEN", std::nullopt);
    pc_.aliceSynced({{"demo-game", "demo-game/**"}, {"other-game", "other/*.sav"}}, start_);
    SwitchComputer::write(r + "/config/kiv/saves-state/x/demo-game.json", "{}");
    pc_.login("bob");
    kept_ = r + ".kept";
    fs::remove_all(kept_);
    fs::copy(r, kept_, fs::copy_options::recursive);
  }
  void TearDown() override {
    if (!kept_.empty()) fs::remove_all(kept_);
  }
  void putBack() {
    fs::remove_all(pc_.home.root());
    fs::copy(kept_, pc_.home.root(), fs::copy_options::recursive);
  }

  SwitchComputer pc_;
  localfs::testing::ScopedEnv env_;
  std::string kept_;
  const Tree start_{{"demo-game/slot1.sav", "one"},
                    {"demo-game/profiles/p1/slot2.sav", "two"},
                    {"demo-game/profiles/p2/slot3.sav", "three"},
                    {"other/a.sav", "alpha"},
                    {"other/b.sav", "beta"},
                    {"other/notes.txt", "not a save"}};
};

TEST_F(SwitchCrash, KilledAtEveryStepTheSameAccountFinishes) {
  const auto all = contents({start_});
  std::vector<std::string> args = kivCommand();
  for (const char* a : {"saves", "switch-account", "--yes"}) args.push_back(a);
  int kills = 0;
  localfs::testing::killAtEveryStep({
      .args = args,
      .prepare = [&] { putBack(); },
      .killed =
          [&](const std::string& when) {
            SCOPED_TRACE(when);
            kills++;
            EXPECT_EQ(contents({localfs::testing::found(pc_.dataDir()), localfs::testing::found(pc_.backups())}), all);
            if (!fs::exists(pc_.journalPath())) {
              // Killed before the journal: nothing changed. (A kill after
              // its removal is a finished switch; no later step is traced.)
              EXPECT_EQ(pc_.ledgerAccount(), pc_.aliceID);
              EXPECT_EQ(localfs::testing::found(pc_.dataDir()), start_);
              return;
            }
            // Every sync is refused, status says why, and only Bob in the
            // default mode may finish.
            KivRun st = pc_.kiv({"saves", "status", "demo-game"});
            EXPECT_NE(st.out.find("blocked: a switch of this computer's cloud saves to account "), std::string::npos)
                << st.out << st.err;
            for (const char* sync : {"push", "pull"}) {
              KivRun r = pc_.kiv({"saves", sync, "demo-game"});
              EXPECT_EQ(r.status, 1) << sync;
              EXPECT_NE(r.err.find("didn't finish; run `kiv saves switch-account` again (as that account)"),
                        std::string::npos)
                  << sync << ": " << r.err;
            }
            KivRun other = pc_.kiv({"saves", "switch-account", "--keep-local", "--yes"});
            EXPECT_EQ(other.err,
                      "error: the unfinished switch was started without --keep-local; run it again the same way\n");
            pc_.login("alice");
            KivRun alice = pc_.kiv({"saves", "switch-account", "--yes"});
            EXPECT_NE(alice.err.find("didn't finish; finish it first by running `kiv saves switch-account` as that "
                                     "account"),
                      std::string::npos)
                << alice.err;
            pc_.login("bob");
          },
      .done =
          [&](const std::string& when) {
            SCOPED_TRACE(when);
            EXPECT_FALSE(fs::exists(pc_.journalPath()));
            EXPECT_NE(pc_.ledgerAccount(), pc_.aliceID);
            EXPECT_EQ(localfs::testing::found(pc_.dataDir()), (Tree{{"other/notes.txt", "not a save"}}));
            EXPECT_EQ(contents({localfs::testing::found(pc_.dataDir()), localfs::testing::found(pc_.backups())}), all);
            EXPECT_FALSE(fs::exists(pc_.home.root() + "/config/kiv/saves-state/x/demo-game.json"));
          },
  });
  EXPECT_GE(kills, 8);  // the journal, five moves, the ledger, the state file, the journal again
}

}  // namespace
}  // namespace kiv::e2e
