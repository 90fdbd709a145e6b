// The account commands as a user runs them: `kiv saves forget` and
// `kiv saves switch-account`, against real files in a fresh set of user
// folders (and the local platform server where a sign-in is needed).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "localfs/locks.h"
#include "base/json.h"
#include "platform/clock.h"
#include "tests/e2e/switch_computer.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

// A missing file gives an empty text, not an error; the comparison with the expected contents is
// what catches it. Binary mode keeps line ends as they are on disk.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders and replaces an existing file. The stream is a temporary, closed at
// the end of its statement, so the bytes are written out before a kiv process started afterwards
// reads them.
void spit(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// %q of a text, as kiv's messages quote a path: backslashes and quotes
// escaped.
std::string quoted(const std::string& s) {
  // For example, Z:\gone becomes "Z:\\gone" with the quotes included, while a Linux path without
  // quotes or backslashes is only wrapped.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A JSON string of a path as kiv writes it in the ledger.
std::string jsonPath(const std::string& p) {
  // Only backslashes are escaped, so the path must hold no quote or control character. The ledger
  // is compared as text, so this has to match kiv's own encoding byte for byte.
  std::string out = "\"";
  for (char c : p) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The tests here write the ledger by hand and never sign in or start a server, so forget has to
// work from the local files alone.
class ForgetE2E : public ::testing::Test {
 protected:
  std::string lockDir() const { return home_.root() + "/localappdata/kiv/locks"; }
  std::string ledger() const { return lockDir() + "/_account.json"; }
  KivHome home_;
};

// Two games have patterns under the folder to forget. g also has one elsewhere, which must
// survive; h has its only one in a subfolder, which shows that roots below the given path count as
// well.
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
  // A listed line is root, separator and glob joined: h's root is old/sub and its glob x, which
  // prints as old/sub/x.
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
  // Here --yes stands where it belongs, so the relative path is the only thing left to refuse.
  auto rel = home_.run({"saves", "forget", "--yes", "old"});
  EXPECT_EQ(rel.err, "error: old: give the full path, as the switch named it\n");

  // The path ends in "/./" (or its backslash form) and must still match the recorded roots, which
  // are written without it; the output names the roots as recorded.
  auto yes = home_.run({"saves", "forget", "--yes", old + sep + "." + sep});
  EXPECT_EQ(yes.err, "");
  EXPECT_EQ(yes.status, 0);
  EXPECT_EQ(yes.out, "stopped tracking g: " + old + sep + "saves/*.sav\nstopped tracking h: " + old + sep + "sub" +
                         sep + "x\n");
  // The whole text is compared, so server and account must stay too. g keeps its other pattern,
  // and h stays in the ledger with an empty list instead of disappearing.
  EXPECT_EQ(slurp(ledger()), R"({"server":"https://h","account_id":"acc-1","apps":{"g":{"patterns":[{"root":)" +
                                 jsonPath(kept) + R"(,"glob":"g/**"}]},"h":{"patterns":[]}}})");

  // A second forget is an error, not a quiet success: h is still listed, but with no pattern left
  // to match.
  auto again = home_.run({"saves", "forget", "--yes", old});
  EXPECT_EQ(again.err, "error: kiv doesn't track any saves under " + old + "\n");
  EXPECT_EQ(again.status, 1);
}

// Linux names that differ only in case are different folders: forgetting
// one keeps the other.
TEST_F(ForgetE2E, CaseDistinctFoldersStayApart) {
  if (kivIsWindows()) GTEST_SKIP() << "Windows folders fold case";
  const std::string lower = home_.root() + "/srv/games", upper = home_.root() + "/srv/Games";
  // The two roots differ in nothing but the case of one letter and share a glob, so a match that
  // folded case would drop both. The test creates neither folder.
  spit(ledger(), R"({"server":"https://h","account_id":"acc-1","apps":{"g":{"patterns":[{"root":)" + jsonPath(upper) +
                     R"(,"glob":"*.sav"},{"root":)" + jsonPath(lower) + R"(,"glob":"*.sav"}]}}})");
  auto r = home_.run({"saves", "forget", "--yes", lower});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "stopped tracking g: " + lower + "/*.sav\n");
  EXPECT_EQ(slurp(ledger()), R"({"server":"https://h","account_id":"acc-1","apps":{"g":{"patterns":[{"root":)" +
                                 jsonPath(upper) + R"(,"glob":"*.sav"}]}}})");
}

// A computer whose ledger belongs to alice while bob is signed in, the state that switch-account
// is for. The order in SetUp matters: alice's sync has to write the ledger before bob's login
// replaces her as the signed-in user.
class SwitchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest skips the test body after a fatal failure in SetUp, so no test goes on with a
    // computer that did not start.
    ASSERT_TRUE(pc_.start());
    pc_.aliceSynced({{"demo-game", "demo-game/**"}}, {{"demo-game/slot1.sav", "one"}, {"demo-game/p/slot2.sav", "two"}});
    pc_.login("bob");
  }
  // What a refused switch must leave: alice's ledger, no journal, the files.
  void expectUnchanged(const std::string& ledger) {
    // The expected ledger is a parameter because a test may have edited it since SetUp. The file
    // tree is compared as a whole, so an added file fails as much as a lost one.
    EXPECT_EQ(SwitchComputer::read(pc_.ledgerPath()), ledger);
    EXPECT_FALSE(fs::exists(pc_.journalPath()));
    EXPECT_EQ(localfs::testing::found(pc_.dataDir()),
              (localfs::testing::Tree{{"demo-game/slot1.sav", "one"}, {"demo-game/p/slot2.sav", "two"}}));
  }
  SwitchComputer pc_;
};

// Runs the command four times against one computer: two runs that must change nothing, one that
// switches, and one that finds the switch already done.
TEST_F(SwitchE2E, QuestionAndUsage) {
  const std::string ledger = SwitchComputer::read(pc_.ledgerPath());
  KivRun extra = pc_.kiv({"saves", "switch-account", "extra"});
  EXPECT_EQ(extra.err, "error: usage: kiv saves switch-account [--keep-local] [--yes]\n");
  EXPECT_EQ(extra.status, 1);

  KivRun no = pc_.kiv({"saves", "switch-account"}, "no\n");
  // Only the start and the end of the question are compared, because the account id between them
  // is bob's, which this test does not look up.
  EXPECT_TRUE(no.out.starts_with("Switch this computer's cloud saves from kiv account " + pc_.aliceID + " on " +
                                 pc_.server->baseURL() + " to account "))
      << no.out;
  EXPECT_TRUE(no.out.ends_with("Games: demo-game\nTheir local save files are moved to a backup folder; each game's "
                               "next sync restores the new account's cloud save.\nContinue? [y/N] "))
      << no.out;
  EXPECT_EQ(no.err, "error: nothing was changed\n");
  expectUnchanged(ledger);

  // The answer has blanks around it and is in capitals: both must be accepted as a yes.
  KivRun yes = pc_.kiv({"saves", "switch-account", "--keep-local"}, " YES \n");
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_TRUE(yes.out.ends_with("the local save files were kept; each game's next sync compares them with this "
                                "account's cloud save\n"))
      << yes.out;
  EXPECT_NE(pc_.ledgerAccount(), pc_.aliceID);
  // No answer is given and none is needed: the ledger already names bob's account, and the exact
  // output shows that the question was not asked.
  KivRun again = pc_.kiv({"saves", "switch-account"});
  EXPECT_EQ(again.out, "cloud saves on this computer already belong to this account\n");
}

// Two Linux files whose names differ only in case are two saves: both are
// moved, each with its own bytes.
TEST_F(SwitchE2E, CaseDistinctFilesBothMove) {
  if (kivIsWindows()) GTEST_SKIP() << "Windows names fold case";
  ASSERT_FALSE(localfs::testing::plant(pc_.dataDir(), {{"demo-game/Slot.sav", "upper"}, {"demo-game/slot.sav", "lower"}}));
  KivRun r = pc_.kiv({"saves", "switch-account", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The two files of alice's sync, slot1.sav and slot2.sav, and the two planted ones make four.
  // Folding case would lose one of the planted pair.
  EXPECT_NE(r.out.find("\n4 local save file(s) were moved to "), std::string::npos) << r.out;
  EXPECT_EQ(localfs::testing::found(pc_.dataDir()), localfs::testing::Tree{});
  // File name and contents are joined, as in "Slot.sav=upper", so a swap of the two files' bytes
  // would show. The folders above are cut off because the test does not fix the backup's layout,
  // and the filter drops files that are not saves.
  std::multiset<std::string> kept;
  for (const auto& [rel, bytes] : localfs::testing::found(pc_.backups())) {
    if (rel.ends_with(".sav")) kept.insert(rel.substr(rel.rfind('/') + 1) + "=" + bytes);
  }
  EXPECT_EQ(kept, (std::multiset<std::string>{"Slot.sav=upper", "slot.sav=lower", "slot1.sav=one", "slot2.sav=two"}));
}

// Puts one obstacle after another in the way and removes each before the next, so that every
// message has a single cause. The successful switch at the end shows that the refusals left
// nothing behind that blocks a later one.
TEST_F(SwitchE2E, RefusalsThroughRealFiles) {
  const std::string ledger = SwitchComputer::read(pc_.ledgerPath());
  // The desktop app manages the game.
  SwitchComputer::write(pc_.lockDir() + "/demo-game.desktop", "");
  // The marker planted above is an empty file: its presence alone must stop the switch, even with
  // --yes.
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
  // This folder is never created. Its pattern is added to the ledger beside the real one, so the
  // game has one root that is there and one that is not.
  const std::string gone = KivHome::kivPath(pc_.home.root() + "/gone");
  (*j)["apps"]["demo-game"]["patterns"].push_back({{"root", gone}, {"glob", "g/**"}});
  SwitchComputer::write(pc_.ledgerPath(), encodeCompact(*j));
  // The ledger was encoded anew with the extra pattern, so the text read in at the start no longer
  // serves for the comparison after the refusal.
  const std::string withGone = SwitchComputer::read(pc_.ledgerPath());
  KivRun missing = pc_.kiv({"saves", "switch-account", "--yes"});
  // The path appears twice in different forms: plain in the sentence, and quoted in the command to
  // run, where a Windows path has its backslashes doubled.
  EXPECT_EQ(missing.err, "error: " + gone +
                             " holds saves kiv tracks but isn't available; reconnect it, or stop tracking it (its "
                             "files won't be backed up)\nto stop tracking it: kiv saves forget " +
                             quoted(gone) + "\n");
  expectUnchanged(withGone);
  // Follows the advice of the message, with --yes in place of an answer. Once the absent root is
  // no longer tracked, the switch can move the two files that exist.
  ASSERT_TRUE(succeeded(pc_.kiv({"saves", "forget", "--yes", gone})));
  KivRun ok = pc_.kiv({"saves", "switch-account", "--yes"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.find("2 local save file(s) were moved to ") != std::string::npos) << ok.out;
  EXPECT_EQ(localfs::testing::found(pc_.dataDir()), localfs::testing::Tree{});
}

// The lock is taken by the test process and met by the kiv process it starts, so the refusal
// depends on file locks that work between processes.
TEST_F(SwitchE2E, ASyncHoldingAnAppLockRefusesTheSwitchAtOnce) {
  if (kivIsWindows()) GTEST_SKIP() << "a lock of this Linux process is not seen by Wine's file locks";
  const std::string ledger = SwitchComputer::read(pc_.ledgerPath());
  for (const char* name : {"demo-game.lock", "demo-game.running"}) {
    SCOPED_TRACE(name);
    // This process holds the lock as a running sync (or game) would.
    auto held = localfs::tryLockFileIn(pc_.lockDir(), name);
    // The first check is for an error, the second for an empty lock. Without a lock really held,
    // the switch below would have nothing to refuse.
    ASSERT_TRUE(held && *held);
    const Time before = platform::now();
    KivRun r = pc_.kiv({"saves", "switch-account", "--yes"});
    // Nanoseconds to whole milliseconds: 1,200,000,000 ns give 1200, which passes. The time
    // includes starting the kiv process, so the bound below is loose, yet a wait of five seconds
    // or more fails.
    const int64_t ms = (platform::now().unixNanos() - before.unixNanos()) / 1000000;
    EXPECT_EQ(r.err, "error: another sync or game of demo-game is running; try again when it finishes\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(ms, 5000) << "the switch waited for the app lock";
    expectUnchanged(ledger);
  }
}


// One HOME, two accounts: Alice synced two games on this computer; Bob,
// who has a cloud save of one of them from another computer, signs in here.
class TwoAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed declares moon-game's folders for Windows and for Linux; saveDir has to name the
    // same folders, or kiv would find no files there.
    auto srv = testing::DevServer::startSeeded(testing::demoSeedWithApp(
        "moon-game", "Moon Game", "{APPDATA}/MoonGame/*.sav", "{XDG_DATA_HOME}/moon-game/*.sav"));
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    // Both homes use one server, so what bob pushes from his other computer is the cloud save he
    // meets on this one.
    for (KivHome* h : {&home_, &bobsOther_}) h->set("KIV_API_BASE", server_->baseURL());
  }
  KivRun kiv(const std::vector<std::string>& args) const { return home_.run(args); }
  static void login(const KivHome& h, const std::string& user) {
    KivRun r = h.run({"login", "--email", user + "@example.com", "--password", user + "-password"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The folder of a game's saves in a home (the Windows build's APPDATA
  // declaration, else XDG_DATA_HOME's).
  static std::string saveDir(const KivHome& h, const std::string& game) {
    // In the Windows build any name but demo-game maps to MoonGame, so a third game would need a
    // case of its own; elsewhere the game's name is the folder's name.
    if (kivIsWindows()) return h.root() + (game == "demo-game" ? "/appdata/DemoGame" : "/appdata/MoonGame");
    return h.root() + "/data/" + game;
  }
  static void put(const KivHome& h, const std::string& game, const std::string& rel, const std::string& bytes) {
    spit(saveDir(h, game) + "/" + rel, bytes);
  }
  std::string ledger() const { return home_.root() + "/localappdata/kiv/locks/_account.json"; }
  // A ledger that does not parse gives "", which is why the caller checks alice's id against ""
  // before relying on it.
  std::string accountIn(const std::string& ledgerText) const {
    auto j = parseJson(ledgerText);
    return j ? (*j)["account_id"].get<std::string>() : "";
  }
  std::string stateRoot() const { return home_.configDir() + "/kiv/saves-state"; }

  std::unique_ptr<testing::DevServer> server_;
  KivHome home_, bobsOther_;
};

// The whole way of a shared computer: alice pushes two games, bob is refused, switches, and pulls.
// The steps build on each other, so the checks on which later ones depend are fatal.
TEST_F(TwoAccounts, TheSecondAccountSwitchesAndPullsItsOwnSaves) {
  // Bob's own cloud save of demo-game, from his other computer.
  login(bobsOther_, "bob");
  // The file name is one that alice does not use, so the tree after the last pull tells whose save
  // was restored.
  put(bobsOther_, "demo-game", "bob.sav", "bob's progress");
  ASSERT_TRUE(succeeded(bobsOther_.run({"saves", "push", "demo-game"})));

  login(home_, "alice");
  put(home_, "demo-game", "slot1.sav", "alice 1");
  put(home_, "demo-game", "profiles/p1.sav", "alice 2");
  put(home_, "moon-game", "moon.sav", "alice moon");
  for (const char* game : {"demo-game", "moon-game"}) {
    KivRun r = kiv({"saves", "push", game});
    ASSERT_EQ(r.status, 0) << game << ": " << r.err;
  }
  const std::string aliceLedger = slurp(ledger());
  const std::string alice = accountIn(aliceLedger);
  ASSERT_NE(alice, "");
  // The baselines must exist at this point, or the later check that their folder is empty would
  // pass without the switch having dropped anything.
  ASSERT_TRUE(fs::exists(stateRoot()));

  // Bob signs in here: his syncs are refused and the ledger stays as it was.
  login(home_, "bob");
  // The same sentence is expected twice: within the error of the push, and after "blocked: " in
  // the output of status.
  const std::string elsewhere = "cloud saves on this computer belong to kiv account " + alice + " on " +
                                server_->baseURL() +
                                "; to switch them to this account run `kiv saves switch-account` (or sign in as "
                                "that account)";
  KivRun push = kiv({"saves", "push", "demo-game"});
  EXPECT_EQ(push.status, 1);
  EXPECT_NE(push.err.find(elsewhere), std::string::npos) << push.err;
  EXPECT_EQ(slurp(ledger()), aliceLedger);
  KivRun status = kiv({"saves", "status", "demo-game"});
  EXPECT_NE(status.out.find("blocked: " + elsewhere), std::string::npos) << status.out << status.err;

  // The switch moves Alice's files aside and hands the computer to Bob.
  KivRun sw = kiv({"saves", "switch-account", "--yes"});
  ASSERT_EQ(sw.status, 0) << sw.err;
  EXPECT_EQ(sw.err, "");
  const std::string nowBelong = "cloud saves on this computer now belong to kiv account ";
  ASSERT_TRUE(sw.out.starts_with(nowBelong)) << sw.out;
  // Cuts the account id out of the message, from the end of the fixed text to the next space: "...
  // kiv account acc-2 on ..." would give "acc-2".
  const std::string bob = sw.out.substr(nowBelong.size(), sw.out.find(' ', nowBelong.size()) - nowBelong.size());
  EXPECT_NE(bob, alice);
  // Only the beginning of the backup folder's name is fixed here; the rest of it is left out of
  // the comparison.
  const std::string backups = KivHome::kivPath(home_.backupsDir() + "/_switch-");
  EXPECT_NE(sw.out.find("\n3 local save file(s) were moved to " + backups), std::string::npos) << sw.out;
  EXPECT_TRUE(sw.out.ends_with("; each game's next sync restores this account's cloud save\n")) << sw.out;
  EXPECT_TRUE(localfs::testing::found(saveDir(home_, "demo-game")).empty());
  EXPECT_TRUE(localfs::testing::found(saveDir(home_, "moon-game")).empty());
  localfs::testing::Tree backedUp = localfs::testing::found(home_.backupsDir());
  // Compares contents alone, whatever paths the backup uses. A multiset keeps duplicates, so a
  // file backed up twice would fail. The three texts are alice's two files of demo-game and one of
  // moon-game, matching the count in the message.
  std::multiset<std::string> kept;
  for (const auto& [rel, bytes] : backedUp) {
    if (!rel.ends_with("/.kiv-kept.json")) kept.insert(bytes);
  }
  EXPECT_EQ(kept, (std::multiset<std::string>{"alice 1", "alice 2", "alice moon"}));
  std::string ledgerNow = slurp(ledger());
  EXPECT_EQ(accountIn(ledgerNow), bob);
  // The opening brace after the bracket shows that the list is not empty: the new account's ledger
  // still tracks where each game saves.
  EXPECT_NE(ledgerNow.find("\"demo-game\":{\"patterns\":[{"), std::string::npos) << ledgerNow;
  EXPECT_NE(ledgerNow.find("\"moon-game\":{\"patterns\":[{"), std::string::npos) << ledgerNow;
  EXPECT_TRUE(localfs::testing::found(stateRoot()).empty()) << "the old baselines are dropped";

  // Bob's pull restores his own cloud save into the emptied folder.
  KivRun pull = kiv({"saves", "pull", "demo-game"});
  EXPECT_EQ(pull.status, 0) << pull.err;
  // The whole tree is compared, so neither of alice's files may have come back beside bob's.
  EXPECT_EQ(localfs::testing::found(saveDir(home_, "demo-game")),
            (localfs::testing::Tree{{"bob.sav", "bob's progress"}}));
}

// With --keep-local the files stay in place under the new account, and a plain push without
// --force must then be able to upload them.
TEST_F(TwoAccounts, KeepLocalMovesNothingAndTheNextSyncCompares) {
  login(home_, "alice");
  put(home_, "demo-game", "slot1.sav", "shared progress");
  ASSERT_TRUE(succeeded(kiv({"saves", "push", "demo-game"})));
  login(home_, "bob");
  KivRun sw = kiv({"saves", "switch-account", "--keep-local", "--yes"});
  ASSERT_EQ(sw.status, 0) << sw.err;
  EXPECT_TRUE(sw.out.ends_with("\nthe local save files were kept; each game's next sync compares them with this "
                               "account's cloud save\n"))
      << sw.out;
  EXPECT_EQ(localfs::testing::found(saveDir(home_, "demo-game")),
            (localfs::testing::Tree{{"slot1.sav", "shared progress"}}));
  // Not even an empty backup folder may be created when nothing is moved.
  EXPECT_FALSE(fs::exists(home_.backupsDir()));
  // Bob has no cloud save yet: his first push uploads the kept files.
  KivRun push = kiv({"saves", "push", "demo-game"});
  EXPECT_EQ(push.status, 0) << push.err;
  EXPECT_TRUE(push.out.starts_with("pushed 1 file(s), ")) << push.out;
  // Asks the server itself under bob's name: the push's own output would not show which account
  // received the save.
  auto cloud = server_->control().cloudSave("bob", "demo-game");
  ASSERT_TRUE(cloud);
  EXPECT_TRUE(cloud->exists);
}

}  // namespace
}  // namespace kiv::e2e
