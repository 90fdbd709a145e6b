// The account commands as a user runs them: `kiv saves forget` and
// `kiv saves switch-account`, against real files in a fresh set of user
// folders (and the local platform server where a sign-in is needed).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "localfs/locks.h"
#include "platform/clock.h"
#include "tests/e2e/switch_computer.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// %q of a text, as kiv's messages quote a path: backslashes and quotes
// escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A JSON string of a path as kiv writes it in the ledger.
std::string jsonPath(const std::string& p) {
  std::string out = "\"";
  for (char c : p) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class ForgetE2E : public ::testing::Test {
 protected:
  std::string lockDir() const { return home_.root() + "/localappdata/kiv/locks"; }
  std::string ledger() const { return lockDir() + "/_account.json"; }
  KivHome home_;
};

TEST_F(ForgetE2E, StopsTrackingWithoutSignIn) {
  const std::string old = KivHome::kivPath(home_.root() + "/old");
  const std::string kept = KivHome::kivPath(home_.root() + "/kept");
  const std::string sep = kivIsWindows() ? "\\" : "/";
  spit(ledger(), R"({"server":"https://h","account_id":"acc-1","apps":{"g":{"patterns":[{"root":)" + jsonPath(kept) +
                     R"(,"glob":"g/**"},{"root":)" + jsonPath(old) + R"(,"glob":"saves/*.sav"}]},"h":{"patterns":[{"root":)" +
                     jsonPath(old + sep + "sub") + R"(,"glob":"x"}]}}})");
  const std::string before = slurp(ledger());

  // The question, refused.
  auto no = home_.run({"saves", "forget", old}, "n\n");
  EXPECT_EQ(no.out,
            "kiv will stop tracking these save folders (their files stay where they are, and a switch won't back them "
            "up):\n  g: " + old + sep + "saves/*.sav\n  h: " + old + sep + "sub" + sep + "x\nContinue? [y/N] ");
  EXPECT_EQ(no.err, "error: nothing was changed\n");
  EXPECT_EQ(no.status, 1);
  EXPECT_EQ(slurp(ledger()), before);

  // Flags come before the path.
  auto late = home_.run({"saves", "forget", old, "--yes"});
  EXPECT_EQ(late.err, "error: usage: kiv saves forget PATH [--yes]\n");
  EXPECT_EQ(late.status, 1);
  auto rel = home_.run({"saves", "forget", "--yes", "old"});
  EXPECT_EQ(rel.err, "error: old: give the full path, as the switch named it\n");

  auto yes = home_.run({"saves", "forget", "--yes", old + sep + "." + sep});
  EXPECT_EQ(yes.err, "");
  EXPECT_EQ(yes.status, 0);
  EXPECT_EQ(yes.out, "stopped tracking g: " + old + sep + "saves/*.sav\nstopped tracking h: " + old + sep + "sub" +
                         sep + "x\n");
  EXPECT_EQ(slurp(ledger()), R"({"server":"https://h","account_id":"acc-1","apps":{"g":{"patterns":[{"root":)" +
                                 jsonPath(kept) + R"(,"glob":"g/**"}]},"h":{"patterns":[]}}})");

  auto again = home_.run({"saves", "forget", "--yes", old});
  EXPECT_EQ(again.err, "error: kiv doesn't track any saves under " + old + "\n");
  EXPECT_EQ(again.status, 1);
}


class SwitchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pc_.start());
    pc_.aliceSynced({{"demo-game", "demo-game/**"}}, {{"demo-game/slot1.sav", "one"}, {"demo-game/p/slot2.sav", "two"}});
    pc_.login("bob");
  }
  // What a refused switch must leave: alice's ledger, no journal, the files.
  void expectUnchanged(const std::string& ledger) {
    EXPECT_EQ(SwitchComputer::read(pc_.ledgerPath()), ledger);
    EXPECT_FALSE(fs::exists(pc_.journalPath()));
    EXPECT_EQ(localfs::testing::found(pc_.dataDir()),
              (localfs::testing::Tree{{"demo-game/slot1.sav", "one"}, {"demo-game/p/slot2.sav", "two"}}));
  }
  SwitchComputer pc_;
};

TEST_F(SwitchE2E, QuestionAndUsage) {
  const std::string ledger = SwitchComputer::read(pc_.ledgerPath());
  KivRun extra = pc_.kiv({"saves", "switch-account", "extra"});
  EXPECT_EQ(extra.err, "error: usage: kiv saves switch-account [--keep-local] [--yes]\n");
  EXPECT_EQ(extra.status, 1);

  KivRun no = pc_.kiv({"saves", "switch-account"}, "no\n");
  EXPECT_TRUE(no.out.starts_with("Switch this computer's cloud saves from kiv account " + pc_.aliceID + " on " +
                                 pc_.server->baseURL() + " to account "))
      << no.out;
  EXPECT_TRUE(no.out.ends_with("Games: demo-game\nTheir local save files are moved to a backup folder; each game's "
                               "next sync restores the new account's cloud save.\nContinue? [y/N] "))
      << no.out;
  EXPECT_EQ(no.err, "error: nothing was changed\n");
  expectUnchanged(ledger);

  KivRun yes = pc_.kiv({"saves", "switch-account", "--keep-local"}, " YES \n");
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_TRUE(yes.out.ends_with("the local save files were kept; each game's next sync compares them with this "
                                "account's cloud save\n"))
      << yes.out;
  EXPECT_NE(pc_.ledgerAccount(), pc_.aliceID);
  KivRun again = pc_.kiv({"saves", "switch-account"});
  EXPECT_EQ(again.out, "cloud saves on this computer already belong to this account\n");
}

TEST_F(SwitchE2E, RefusalsThroughRealFiles) {
  const std::string ledger = SwitchComputer::read(pc_.ledgerPath());
  // The desktop app manages the game.
  SwitchComputer::write(pc_.lockDir() + "/demo-game.desktop", "");
  KivRun desktop = pc_.kiv({"saves", "switch-account", "--yes"});
  EXPECT_EQ(desktop.err,
            "error: some of these games are managed by the kiv desktop app; switch from the desktop app (Settings → "
            "Account)\n");
  fs::remove(pc_.lockDir() + "/demo-game.desktop");
  expectUnchanged(ledger);

  if (!kivIsWindows()) {  // Wine's known folders don't follow the test's variables
    SwitchComputer::write(pc_.home.root() + "/data/kiv/sessions/demo-game.json", "{}");
    KivRun session = pc_.kiv({"saves", "switch-account", "--yes"});
    EXPECT_EQ(session.err,
              "error: a game session of demo-game is still running or syncing its saves; switch when it has "
              "finished\n");
    fs::remove(pc_.home.root() + "/data/kiv/sessions/demo-game.json");
    expectUnchanged(ledger);
  }

  // A recorded folder that went away: the message names the way out.
  auto j = parseJson(ledger);
  ASSERT_TRUE(j);
  const std::string gone = KivHome::kivPath(pc_.home.root() + "/gone");
  (*j)["apps"]["demo-game"]["patterns"].push_back({{"root", gone}, {"glob", "g/**"}});
  SwitchComputer::write(pc_.ledgerPath(), encodeCompact(*j));
  const std::string withGone = SwitchComputer::read(pc_.ledgerPath());
  KivRun missing = pc_.kiv({"saves", "switch-account", "--yes"});
  EXPECT_EQ(missing.err, "error: " + gone +
                             " holds saves kiv tracks but isn't available; reconnect it, or stop tracking it (its "
                             "files won't be backed up)\nto stop tracking it: kiv saves forget " +
                             quoted(gone) + "\n");
  expectUnchanged(withGone);
  ASSERT_EQ(pc_.kiv({"saves", "forget", "--yes", gone}).status, 0);
  KivRun ok = pc_.kiv({"saves", "switch-account", "--yes"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.find("2 local save file(s) were moved to ") != std::string::npos) << ok.out;
  EXPECT_EQ(localfs::testing::found(pc_.dataDir()), localfs::testing::Tree{});
}

TEST_F(SwitchE2E, ASyncHoldingAnAppLockRefusesTheSwitchAtOnce) {
  if (kivIsWindows()) GTEST_SKIP() << "a lock of this Linux process is not seen by Wine's file locks";
  const std::string ledger = SwitchComputer::read(pc_.ledgerPath());
  for (const char* name : {"demo-game.lock", "demo-game.running"}) {
    SCOPED_TRACE(name);
    // This process holds the lock as a running sync (or game) would.
    auto held = localfs::tryLockFileIn(pc_.lockDir(), name);
    ASSERT_TRUE(held && *held);
    const Time before = platform::now();
    KivRun r = pc_.kiv({"saves", "switch-account", "--yes"});
    const int64_t ms = (platform::now().unixNanos() - before.unixNanos()) / 1000000;
    EXPECT_EQ(r.err, "error: another sync or game of demo-game is running; try again when it finishes\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(ms, 5000) << "the switch waited for the app lock";
    expectUnchanged(ledger);
  }
}

}  // namespace
}  // namespace kiv::e2e
