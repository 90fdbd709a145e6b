/*
 * Runs whole account switches against a computer built in a temporary folder and checks the
 * printed text, the ledger, the journal and the files left on disk. The fixture points the state
 * and sessions lookups into that folder, helpers lay out a game, its sync states and an old
 * ledger, and run calls switchAccountIn with its output captured. The tests then cover a first
 * use, a switch to the same account, both modes, refusals, held locks and a resumed run. Since the
 * lookups are global function objects, the fixture must put the saved ones back after each test.
 */
#include "saves/account/switch.h"

#include <gtest/gtest.h>

#include "base/config.h"
#include "base/path.h"
#include "localfs/durable.h"
#include "localfs/kept.h"
#include "localfs/locks.h"
#include "localfs/testing/env.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"
#include "saves/account/inventory.h"
#include "saves/record/ledger.h"
#include "saves/account/question_fake.h"
#include "saves/account/switch_steps.h"
#include "saves/locations/folder_finders.h"

namespace kiv {
namespace {

using localfs::testing::readFile;
using localfs::testing::writeFile;
using V = std::vector<std::string>;
using P = ledgerPattern;

// The two servers differ, so a ledger or message that still names the old one can't pass for the
// new one.
const std::string kOld = "http://old.example", kNew = "http://127.0.0.1:8080";

// A computer in a temporary folder: the lock folder and the backups beside
// it, the state folders, the desktop sessions folder and a game folder as
// the root of the recorded patterns.
class Switch : public ::testing::Test {
 public:
  // The root is resolved to its real path first, so that paths built with at() still match those
  // the switch reports if the temporary folder is reached through a link. The global lookups are
  // saved before they are replaced.
  void SetUp() override {
    root_ = *platform::realPath(tmp_.path());
    lockDir_ = at("local/kiv/locks");
    // Outside Windows the backup root lies under this folder, which is where switchFolder looks
    // for it.
    env_.set("XDG_STATE_HOME", at("state"));
    savedStates_ = syncStateDirs;
    savedSessions_ = desktopSessionsDir;
    syncStateDirs = [this]() -> Result<syncStateFolders> { return syncStateFolders{at("cli"), at("desk")}; };
    desktopSessionsDir = [this]() -> Result<std::string> { return at("desk/sessions"); };
    game_ = P{at("games"), "MyGame/**", false};
  }
  // The replacement lambdas capture this fixture, so leaving them installed would let later code
  // call into a destroyed object.
  void TearDown() override {
    syncStateDirs = savedStates_;
    desktopSessionsDir = savedSessions_;
  }
  std::string at(std::string_view rel) const { return nativepath::join(root_, nativepath::fromSlash(rel)); }
  // The assertions end only this helper, not the test that called it; the test goes on with the
  // failure recorded.
  void file(std::string_view rel, std::string_view data = "x") {
    ASSERT_FALSE(localfs::mkdirAllDurable(nativepath::dir(at(rel)), 0700));
    ASSERT_FALSE(writeFile(at(rel), data));
  }
  bool exists(std::string_view rel) const { return platform::lstat(at(rel)).has_value(); }
  V files(const std::string& rel = "") const {
    V out;
    list(rel, "", out);
    return out;
  }
  // Walks depth first and collects files, not folders, as paths relative to base with "/" between
  // parts. A missing folder adds nothing, so an empty result means "no files" and says nothing
  // about empty folders left behind.
  void list(const std::string& base, const std::string& rel, V& out) const {
    std::string dir = at(rel.empty() ? base : base + "/" + rel);
    auto entries = platform::readDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string sub = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.type == platform::FileType::directory) list(base, sub, out);
      else out.push_back(sub);
    }
  }
  std::string ledgerText() const {
    auto t = readFile(nativepath::join(lockDir_, localfs::kAccountLedgerName));
    return t ? *t : "(missing)";
  }
  std::string journalPath() const { return nativepath::join(lockDir_, localfs::kSwitchJournalName); }
  // Writes the ledger as the old account would have left it, replacing an earlier one; refusal
  // cases call it a second time to record different patterns.
  void oldLedger(const std::vector<P>& patterns, const std::string& slug = "mygame") {
    ASSERT_FALSE(writeAccountIn(lockDir_, kOld, "old-1", {{slug, {patterns}}}));
  }
  // The switch with standard output captured.
  Error run(std::string_view mode, bool yes, std::string* out, std::string_view account = "new-2") {
    ::testing::internal::CaptureStdout();
    Error err = switchAccountIn(lockDir_, kNew, account, mode, yes);
    *out = ::testing::internal::GetCapturedStdout();
    return err;
  }
  // The one switch folder in the backup root, or "".
  std::string switchFolder() const {
    // On Windows the backups lie beside the lock folder, elsewhere under XDG_STATE_HOME.
    const std::string backups = kWindows ? "local/kiv/save-backups" : "state/kiv/save-backups";
    auto entries = platform::readDir(at(backups));
    if (!entries) return "";
    for (const auto& e : *entries) {
      if (e.name.starts_with("_switch-")) return backups + "/" + e.name;
    }
    return "";
  }
  void game3() {
    file("games/MyGame/slot1.sav", "one");
    file("games/MyGame/p1/slot2.sav", "two");
    file("games/MyGame/options.ini", "three");
  }
  // Four files belong to mygame, one for each place a sync state or restore journal can lie. The
  // fifth, other.json, belongs to an app outside the ledger and must survive.
  void baselines() {
    file("cli/h/mygame.json");
    file("desk/savesync/x/mygame.json");
    file("desk/apps/mygame/savesync.json");
    file("local/kiv/locks/mygame.restoring");
    file("cli/h/other.json");
  }
  void expectBaselinesDropped() {
    EXPECT_EQ(files("cli"), V{"h/other.json"});
    EXPECT_EQ(files("desk"), V{});
    EXPECT_FALSE(exists("local/kiv/locks/mygame.restoring"));
  }

  localfs::testing::TempDir tmp_;
  localfs::testing::ScopedEnv env_;
  std::string root_, lockDir_;
  P game_;
  std::function<Result<syncStateFolders>()> savedStates_;
  std::function<Result<std::string>()> savedSessions_;
};

// With no ledger there is nothing to hand over, so the account is recorded with no apps and no
// question. The waiting "n" would turn a question into a refusal.
TEST_F(Switch, NoLedgerYet) {
  testing::fakeAnswer answer("n\n");
  std::string out;
  ASSERT_FALSE(run(kTakeCloud, false, &out));
  EXPECT_FALSE(answer.asked());
  EXPECT_EQ(out, "cloud saves on this computer now belong to kiv account new-2 on http://127.0.0.1:8080\n");
  EXPECT_EQ(ledgerText(), R"({"server":"http://127.0.0.1:8080","account_id":"new-2","apps":{}})");
}

// The ledger spells the server with a capital scheme and a trailing slash, yet it must be
// recognised as kNew. The switch then ends early and leaves the ledger text and the three files as
// they were.
TEST_F(Switch, AlreadyThisAccount) {
  ASSERT_FALSE(writeAccountIn(lockDir_, "HTTP://127.0.0.1:8080/", "new-2", {{"mygame", {{game_}}}}));
  game3();
  const std::string before = ledgerText();
  testing::fakeAnswer answer("n\n");
  std::string out;
  ASSERT_FALSE(run(kTakeCloud, false, &out));
  EXPECT_FALSE(answer.asked());
  EXPECT_EQ(out, "cloud saves on this computer already belong to this account\n");
  EXPECT_EQ(ledgerText(), before);
  EXPECT_EQ(files("games").size(), 3u);
}

// The answer " Yes \n" also checks that blanks and capitals around a yes are accepted.
TEST_F(Switch, TakeCloud) {
  game3();
  baselines();
  oldLedger({game_});
  testing::fakeAnswer answer(" Yes \n");
  std::string out;
  ASSERT_FALSE(run(kTakeCloud, false, &out)) << out;
  const std::string top = switchFolder();
  ASSERT_NE(top, "");
  EXPECT_EQ(out,
            "Switch this computer's cloud saves from kiv account old-1 on http://old.example to account new-2 on "
            "http://127.0.0.1:8080.\nGames: mygame\nTheir local save files are moved to a backup folder; each game's "
            "next sync restores the new account's cloud save.\nContinue? [y/N] "
            "cloud saves on this computer now belong to kiv account new-2 on http://127.0.0.1:8080\n"
            "3 local save file(s) were moved to " + at(top) + "; each game's next sync restores this account's cloud save\n");
  // Moved files are grouped by app slug and then by the pattern's namespace ID, keeping their path
  // below the game folder: p1/slot2.sav stays p1/slot2.sav.
  const std::string ns = game_.namespaceID();
  EXPECT_EQ(files(top), (V{".kiv-kept.json", "mygame/" + ns + "/options.ini", "mygame/" + ns + "/p1/slot2.sav",
                           "mygame/" + ns + "/slot1.sav"}));
  EXPECT_EQ(*readFile(at(top + "/mygame/" + ns + "/p1/slot2.sav")), "two");
  std::optional<localfs::keptNote> note = localfs::readKeptNote(at(top));
  ASSERT_TRUE(note);
  // The note ties the backup to the account and server the files came from, which the rewritten
  // ledger no longer names.
  EXPECT_EQ(note->why, std::vector<localfs::keptBy>{localfs::keptBy::switchAccounts});
  EXPECT_EQ(note->fromAccount, "old-1");
  EXPECT_EQ(note->fromServer, kOld);
  EXPECT_EQ(files("games"), V{});
  expectBaselinesDropped();
  // Only the owner changes in the ledger; the app and its patterns are carried over, so the next
  // sync still knows where the saves lie.
  EXPECT_EQ(ledgerText(), encodeAccount(kNew, "new-2", {{"mygame", {{game_}}}}));
  EXPECT_FALSE(exists("local/kiv/locks/_account.restoring"));
  // The folder's name is the journal's time stamp with "-" for ":".
  EXPECT_TRUE(top.ends_with("Z")) << top;
  EXPECT_EQ(top.find(':'), std::string::npos);
}

// With yes set no question is printed, so the output holds just the two closing lines. The sync
// states go in this mode too, though no file moves and no switch folder appears.
TEST_F(Switch, KeepLocal) {
  game3();
  baselines();
  oldLedger({game_});
  std::string out;
  ASSERT_FALSE(run(kKeepLocal, true, &out));
  EXPECT_EQ(out,
            "cloud saves on this computer now belong to kiv account new-2 on http://127.0.0.1:8080\n"
            "the local save files were kept; each game's next sync compares them with this account's cloud save\n");
  EXPECT_EQ(files("games").size(), 3u);
  EXPECT_EQ(switchFolder(), "");
  expectBaselinesDropped();
  EXPECT_EQ(ledgerText(), encodeAccount(kNew, "new-2", {{"mygame", {{game_}}}}));
}

// Each case starts from a computer that could be switched, lets setup add one obstacle, and
// expects an error with ledger, journal and files unchanged.
TEST_F(Switch, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Switch&)> setup;
    std::string_view mode;
    std::string answer;  // "" with --yes
    std::string want;
  };
  const Case cases[] = {
      {"the answer is no", [](Switch&) {}, kTakeCloud, "n\n", "nothing was changed"},
      {"end of input", [](Switch&) {}, kTakeCloud, "\x04", "nothing was changed"},
      {"a game of the desktop app", [](Switch& t) { t.file("local/kiv/locks/mygame.desktop"); }, kTakeCloud, "",
       std::string(errGamesOnDesktop.message())},
      {"an install-folder pattern",
       [](Switch& t) { t.oldLedger({t.game_, P{"{INSTALL_DIR}", "saves/*", false}}); }, kKeepLocal, "",
       std::string(errGamesOnDesktop.message())},
      {"a desktop session", [](Switch& t) { t.file("desk/sessions/mygame.json"); }, kKeepLocal, "",
       "a game session of mygame is still running or syncing its saves; switch when it has finished"},
      {"a recorded folder unavailable",
       [](Switch& t) { t.oldLedger({t.game_, P{t.at("unplugged"), "g/**", false}}); }, kTakeCloud, "",
       "unplugged holds saves kiv tracks but isn't available"},
      {"another account's unfinished switch",
       [](Switch& t) {
         // This journal names another account and server, so the refusal must point to acc-9 as
         // the one that has to finish.
         ASSERT_FALSE(writeFile(t.journalPath(), canonicalJSON(switchJournal{"http://h", "acc-9", "take-cloud",
                                                                              "2026-01-31T09:15:00Z"})));
       },
       kTakeCloud, "",
       "a switch of this computer's cloud saves to account acc-9 on http://h didn't finish; finish it first by "
       "running `kiv saves switch-account` as that account"},
      {"the other mode",
       [](Switch& t) {
         // Account and server match the run here, so the mode alone causes the refusal: the
         // journal says take-cloud and the run asks for keep-local.
         ASSERT_FALSE(writeFile(t.journalPath(), canonicalJSON(switchJournal{kNew, "new-2", "take-cloud",
                                                                              "2026-01-31T09:15:00Z"})));
       },
       kKeepLocal, "", "the unfinished switch was started without --keep-local; run it again the same way"},
      {"a damaged journal",
       [](Switch& t) { ASSERT_FALSE(writeFile(t.journalPath(), canonicalJSON(switchJournal{kNew, "new-2", "", ""}))); },
       kKeepLocal, "", "unreadable account switch journal "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    game3();
    baselines();
    oldLedger({game_});
    // Setup runs after the ordinary ledger is written, so a case can replace it with its own
    // patterns.
    c.setup(*this);
    // The state is recorded after setup, because some cases plant a journal that must still be
    // there afterwards.
    const std::string ledgerBefore = ledgerText();
    const bool journalBefore = exists("local/kiv/locks/_account.restoring");
    const V before = files();
    // An empty answer already means --yes in the table, so "\x04" stands for end of input and is
    // turned into empty input here.
    testing::fakeAnswer answer(c.answer == "\x04" ? "" : c.answer);
    std::string out;
    Error err = run(c.mode, c.answer.empty(), &out);
    ASSERT_TRUE(err);
    // Messages are searched for a fragment, since some contain paths of the temporary folder.
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_EQ(ledgerText(), ledgerBefore);
    EXPECT_EQ(exists("local/kiv/locks/_account.restoring"), journalBefore);
    V now = files();
    // Lock files are left out of both lists, because a refused run may have created some while
    // trying locks.
    std::erase_if(now, [](const std::string& f) { return f.ends_with(".lock") || f.ends_with(".running"); });
    V was = before;
    std::erase_if(was, [](const std::string& f) { return f.ends_with(".lock") || f.ends_with(".running"); });
    EXPECT_EQ(now, was);
    // Empties the computer for the next case, whose helpers create the folders again.
    localfs::testing::removeAll(root_).ignore();
  }
}

TEST_F(Switch, AppLocksAreTriedNotWaitedFor) {
  game3();
  oldLedger({game_});
  file("local/kiv/locks/other.running");
  // The first two names come from the ledger's app, while other.running belongs to an app the
  // ledger doesn't list and is found by scanning the lock folder.
  for (const char* name : {"mygame.lock", "mygame.running", "other.running"}) {
    SCOPED_TRACE(name);
    // The lock is held until the end of this pass, so each run meets exactly one held lock from
    // this list.
    auto held = localfs::tryLockFileIn(lockDir_, name);
    ASSERT_TRUE(held && *held);
    // The part before the dot is the app the message must name: "other.running" gives "other".
    std::string owner = std::string(name).substr(0, std::string(name).find('.'));
    std::string out;
    Error err = run(kTakeCloud, true, &out);
    EXPECT_EQ(err.message(), "another sync or game of " + owner + " is running; try again when it finishes");
    EXPECT_FALSE(exists("local/kiv/locks/_account.restoring"));
    EXPECT_EQ(files("games").size(), 3u);
  }
}

TEST_F(Switch, ResumeFinishesWhereItStopped) {
  game3();
  baselines();
  oldLedger({game_});
  // A run that wrote its journal, moved one file and stopped; an earlier
  // version began it in the former backup root, beside the locks, where it
  // goes on.
  const switchJournal j{kNew, "new-2", "take-cloud", "2026-01-31T09:15:00Z"};
  ASSERT_FALSE(writeFile(journalPath(), canonicalJSON(j)));
  // The folder name follows from the journal's time stamp: 09:15:00Z becomes 09-15-00Z. A resumed
  // run can therefore find the folder it was filling.
  const std::string top = "local/kiv/save-backups/_switch-2026-01-31T09-15-00Z";
  const std::string ns = game_.namespaceID();
  file(top + "/mygame/" + ns + "/slot1.sav", "one");
  ASSERT_FALSE(platform::removeFile(at("games/MyGame/slot1.sav")));
  // Stands for a copy cut off midway; the listing after the resumed run must no longer contain it.
  file(top + "/mygame/" + ns + "/.kiv-123.tmp", "partial");

  // Syncs stay blocked until then, and another account can't take over.
  EXPECT_EQ(claimAccount(lockDir_, {kNew, "new-2"}, "mygame", {}).message(),
            "a switch of this computer's cloud saves to account new-2 didn't finish; run `kiv saves switch-account` "
            "again (as that account)");
  std::string out;
  // The journal names new-2, so new-3 is refused even with yes set.
  EXPECT_NE(run(kTakeCloud, true, &out, "new-3").message().find("to account new-2 on"), std::string::npos);

  testing::fakeAnswer answer("y\n");
  ASSERT_FALSE(run(kTakeCloud, false, &out));
  EXPECT_TRUE(out.starts_with("Finish switching this computer's cloud saves from kiv account old-1")) << out;
  // The count covers this run only: slot1.sav was moved before the stop, leaving options.ini and
  // p1/slot2.sav, hence 2.
  EXPECT_TRUE(out.ends_with("2 local save file(s) were moved to " + at(top) +
                            "; each game's next sync restores this account's cloud save\n"))
      << out;
  EXPECT_EQ(files(top), (V{".kiv-kept.json", "mygame/" + ns + "/options.ini", "mygame/" + ns + "/p1/slot2.sav",
                           "mygame/" + ns + "/slot1.sav"}));
  EXPECT_EQ(files("games"), V{});
  expectBaselinesDropped();
  EXPECT_FALSE(exists("local/kiv/locks/_account.restoring"));
  EXPECT_EQ(ledgerText(), encodeAccount(kNew, "new-2", {{"mygame", {{game_}}}}));

  // Stopped after the ledger was rewritten, before the journal went: the
  // run again finds the new account and finishes.
  ASSERT_FALSE(writeFile(journalPath(), canonicalJSON(j)));
  // The ledger already names new-2 at this point, but the journal must keep the run from ending
  // early as "already belong". The late file lands in the same switch folder because the journal
  // carries the same time stamp.
  file("games/MyGame/late.sav", "late");
  ASSERT_FALSE(run(kTakeCloud, true, &out));
  EXPECT_TRUE(exists(top + "/mygame/" + ns + "/late.sav"));
  EXPECT_FALSE(exists("local/kiv/locks/_account.restoring"));
}

}  // namespace
}  // namespace kiv
