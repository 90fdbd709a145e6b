/*
 * Checks how kept copies are listed and restored, on folders in a temporary directory. The fixture
 * builds a small computer there; put plants files, note records why a folder was kept, ledger
 * writes the old account's patterns, and restore runs restoreBackup with a fixed time and captured
 * output. Tests then compare the game's folder and the exact messages. Because the restore time is
 * fixed at 60 seconds after k2027, a first restore's own copy has a name that the tests can spell
 * out. Steps inside a test build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include "base/config.h"
#include "base/json.h"
#include "base/path.h"
#include "localfs/durable.h"
#include "localfs/kept.h"
#include "localfs/locks.h"
#include "localfs/testing/kill_steps.h"
#include "localfs/testing/tempdir.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "saves/account/kept_list.h"
#include "saves/account/restore_backup.h"
#include "saves/record/ledger.h"
#include "saves/sync/session.h"

namespace kiv {
namespace {

using localfs::testing::found;
using localfs::testing::plant;
using localfs::testing::Tree;
using V = std::vector<std::string>;

constexpr int64_t k2027 = 1798809544;  // 2027-01-01T13:19:04Z

// A computer in a temporary folder: the lock folder, a backup root and the
// former one, and a save root "XDG_DATA_HOME" with its game folder.
class Kept : public ::testing::Test {
 public:
  void SetUp() override {
    // Resolved first, so that a temporary folder reached through a link doesn't make expected
    // paths differ from reported ones.
    root_ = *platform::realPath(tmp_.path());
    job_.lockDir = at("locks");
    job_.roots = {at("state"), at("former")};
    job_.slug = "demo";
    job_.ctx.osKey = "linux";
    job_.ctx.roots = {{"XDG_DATA_HOME", at("data")}};
    // This is 13:20:04, the time in the name of the restore's own copy; the product, about 1.8e18,
    // fits in 64 bits.
    job_.now = timeFromUnixNanos((k2027 + 60) * 1000000000);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE on one asks for success
    // here and below.
    ASSERT_FALSE(localfs::mkdirAllDurable(at("data"), 0700));
    ASSERT_FALSE(localfs::mkdirAllDurable(at("locks"), 0700));
  }
  std::string at(std::string_view rel) const { return nativepath::join(root_, nativepath::fromSlash(rel)); }
  void put(std::string_view rel, const Tree& t) { ASSERT_FALSE(plant(at(rel), t)); }
  void note(std::string_view rel, localfs::keptBy why, std::string_view account = "") {
    ASSERT_FALSE(localfs::mkdirAllDurable(at(rel), 0700));
    // A second call on the same folder adds its reason to the first; the list test relies on that.
    ASSERT_FALSE(localfs::noteKept(at(rel), why, account.empty() ? "" : "http://old.example", account));
  }
  // restoreBackup with what it prints.
  Error restore(std::string_view name, std::string* out, std::string* err = nullptr) {
    job_.name = name;
    // A lock held elsewhere times out at once.
    localfs::LockWaiter waiter = localfs::LockWaiter::standard();
    // Sleeping only moves waited_, and the clock below reads it, so a wait runs to its end without
    // real time passing.
    waiter.sleep = [this](std::chrono::milliseconds d) { waited_ += d; };
    waiter.now = [this] { return std::chrono::steady_clock::time_point{} + waited_; };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Error e = restoreBackup(job_, waiter);
    *out = ::testing::internal::GetCapturedStdout();
    // Taken even when the caller doesn't want it, because a capture left open would break the next
    // one.
    std::string errText = ::testing::internal::GetCapturedStderr();
    if (err) *err = errText;
    return e;
  }
  // A game folder that doesn't exist reads as an empty tree.
  Tree game() const { return found(at("data/demo")); }
  void ledger(const std::vector<ledgerPattern>& patterns) {
    ASSERT_FALSE(writeAccountIn(job_.lockDir, "http://old.example", "old-1", {{"demo", {patterns}}}));
  }

  localfs::testing::TempDir tmp_;
  std::string root_;
  restoreBackupJob job_;
  std::chrono::milliseconds waited_{0};
};

TEST_F(Kept, ListNewestFirstWithWhatKeptEach) {
  const std::string pull = "state/_pull-2027-01-01T13-19-04Z";
  put(pull + "/demo/XDG_DATA_HOME/demo", {{"a.sav", "aaaa"}, {"sub/b.sav", "bb"}});
  // Noted on the game's folder, so it applies to demo alone; the switch below is noted on the
  // folder above its games.
  note(pull + "/demo", localfs::keptBy::forcedPull);
  put(pull + "/Other", {{"XDG_DATA_HOME/o/x.sav", "x"}});  // a second game of the same second
  note(pull + "/Other", localfs::keptBy::pull);
  note(pull + "/Other", localfs::keptBy::gameWrite);
  put(pull + "-2/demo", {{"XDG_DATA_HOME/demo/a.sav", "later"}});
  note(pull + "-2/demo", localfs::keptBy::pull);
  put("state/_switch-2027-01-01T12-00-00Z/demo/0123456789ab", {{"s.sav", "s"}});
  note("state/_switch-2027-01-01T12-00-00Z", localfs::keptBy::switchAccounts, "old-1");
  // Earlier versions: no notes, and the former backup root.
  put("former/_switch-2026-06-01T00-00-00Z/demo/0", {{"s.sav", "older"}});
  put("former/_pull-2026-05-01T00-00-00Z/demo/XDG_DATA_HOME", {{"demo/a.sav", "oldest"}});
  put("state/_restore-2027-01-01T14-00-00Z/demo", {});  // nothing in it
  ASSERT_FALSE(localfs::mkdirAllDurable(at("state/_restore-2027-01-01T14-00-00Z/demo/XDG_DATA_HOME"), 0700));
  // None of these is listed: a plain file, a folder whose name isn't a kept name, and one with the
  // prefix but no time.
  put("state", {{"notes.txt", "x"}, {"misc/demo/a.sav", "not a kept copy"}, {"_pull-x/demo/a", "no time"}});
  // Must change neither count: demo stays at 2 files and 4 + 2 = 6 bytes, though its folder also
  // holds this file and the note.
  put(pull + "/demo", {{".kiv-77.tmp", "partial"}});

  auto all = listKeptCopies(job_.roots, "");
  ASSERT_TRUE(all) << all.error().message();
  V names, games, what;
  for (const keptCopy& c : *all) {
    names.push_back(c.name);
    games.push_back(c.slug);
    what.push_back(c.whatKept());
  }
  // Three copies share the second 13:19:04. The name with -2 goes first, then Other before demo,
  // since capitals sort before small letters.
  EXPECT_EQ(names, (V{"_pull-2027-01-01T13-19-04Z-2", "_pull-2027-01-01T13-19-04Z", "_pull-2027-01-01T13-19-04Z",
                      "_switch-2027-01-01T12-00-00Z", "_switch-2026-06-01T00-00-00Z", "_pull-2026-05-01T00-00-00Z"}));
  EXPECT_EQ(games, (V{"demo", "Other", "demo", "demo", "demo", "demo"}));
  EXPECT_EQ(what, (V{"pull", "pull, game's write during a pull", "forced pull", "switch from account old-1",
                     "switch of accounts", "pull"}));
  EXPECT_EQ((*all)[2].files, 2);
  EXPECT_EQ((*all)[2].bytes, 6);
  EXPECT_EQ((*all)[5].root, at("former"));

  // One game, whatever the letter case; the text lines in columns.
  auto demo = listKeptCopies(job_.roots, "DEMO");
  ASSERT_TRUE(demo);
  // Six copies less the one of Other.
  ASSERT_EQ(demo->size(), 5u);
  std::string text = keptListText(*demo);
  V lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 5u);
  // Worked out with the machine's own offset, so the test holds in each time zone.
  Time local = timeFromUnixNanos(k2027 * 1000000000, platform::localOffsetAt(k2027));
  std::string when = formatRFC3339(local).substr(0, 19);
  when[10] = ' ';
  // The widest reason, "switch from account old-1", has 25 characters, so the 11 of "forced pull"
  // get 14 spaces and then the 2 between columns.
  EXPECT_EQ(lines[1], when + "  forced pull                demo  2 file(s), 6 bytes  _pull-2027-01-01T13-19-04Z");
  // Skips the 19 characters of local time.
  EXPECT_EQ(lines[2].substr(19), "  switch from account old-1  demo  1 file(s), 1 bytes  _switch-2027-01-01T12-00-00Z");

  // The same fields for scripts.
  auto j = parseJson(keptListJSON(*demo));
  ASSERT_TRUE(j && j->is_array() && j->size() == 5);
  const Json& sw = (*j)[2];
  EXPECT_EQ(sw["name"], "_switch-2027-01-01T12-00-00Z");
  EXPECT_EQ(sw["game"], "demo");
  EXPECT_EQ(sw["kept_by"], Json::array({"switch"}));
  EXPECT_EQ(sw["from_account"], "old-1");
  EXPECT_EQ(sw["from_server"], "http://old.example");
  // The UTC time from the folder's name, whatever the local offset.
  EXPECT_EQ(sw["time"], "2027-01-01T12:00:00Z");
  EXPECT_EQ(sw["files"], 1);
  EXPECT_EQ(sw["bytes"], 1);
  EXPECT_EQ(sw["folder"], at("state/_switch-2027-01-01T12-00-00Z/demo"));
  EXPECT_FALSE((*j)[1].contains("from_account"));

  auto none = listKeptCopies(job_.roots, "nobody");
  ASSERT_TRUE(none);
  EXPECT_EQ(keptListText(*none), "no kept copies of saves\n");
  EXPECT_EQ(keptListJSON(*none), "[]\n");
}

TEST_F(Kept, RestoreAPullsCopyKeepsWhatItReplaces) {
  const std::string pull = "state/_pull-2027-01-01T13-19-04Z";
  // One file differs from the game's, one is equal and one is missing there, so two are restored
  // and only one needs a copy.
  put(pull + "/demo/XDG_DATA_HOME/demo",
      {{"a.sav", "kept progress"}, {"same.sav", "equal"}, {"deep/new.sav", "only kept"}});
  put("data/demo", {{"a.sav", "cloud"}, {"same.sav", "equal"}, {"other.sav", "untouched"}});
  ASSERT_FALSE(platform::chmod(at("data/demo/a.sav"), 0640));

  std::string out, err;
  ASSERT_FALSE(restore("_pull-2027-01-01T13-19-04Z", &out, &err));
  EXPECT_EQ(game(), (Tree{{"a.sav", "kept progress"},
                          {"deep/new.sav", "only kept"},
                          {"other.sav", "untouched"},
                          {"same.sav", "equal"}}));
  if constexpr (!kWindows) {
    EXPECT_EQ(platform::lstat(at("data/demo/a.sav"))->perm, 0640u);  // the replaced file's bits
  }
  // Only the file it replaced with other bytes is kept, under its name.
  const std::string restoreCopy = "state/_restore-2027-01-01T13-20-04Z/demo";
  EXPECT_EQ(found(at(restoreCopy)), (Tree{{".kiv-kept.json", R"({"kept_by":["restore"]})"},
                                          {"XDG_DATA_HOME/demo/a.sav", "cloud"}}));
  EXPECT_EQ(err, "kept a copy of 1 local file(s) that the restore replaces in " + at(restoreCopy) + "\n");
  EXPECT_EQ(out,
            "restored 2 file(s) of demo from _pull-2027-01-01T13-19-04Z; the cloud save is unchanged (`kiv saves "
            "status demo` compares)\n");

  // The restore's copy is itself a kept copy that can be put back.
  ASSERT_FALSE(restore("_restore-2027-01-01T13-20-04Z", &out));
  EXPECT_EQ(game().at("a.sav"), "cloud");
  // Nothing left to do.
  ASSERT_FALSE(restore("_restore-2027-01-01T13-20-04Z", &out));
  EXPECT_EQ(out, "the save files of demo already match _restore-2027-01-01T13-20-04Z; nothing was restored\n");
}

TEST_F(Kept, RestoreASwitchsCopyThroughTheLedger) {
  // Both cover options.ini; the folder named by namespaceID tells which pattern a kept file
  // belongs to.
  const ledgerPattern tree{at("data"), "demo/**", false}, one{at("data"), "demo/options.ini", false};
  ledger({tree, one});
  const std::string top = "former/_switch-2027-01-01T12-00-00Z/demo/";
  // Of several copies of one file the highest number is the latest: slot.sav~2 comes back as
  // slot.sav. lone~1 has no lone beside it, so its ending is part of its name.
  put(top + tree.namespaceID(), {{"p1/slot.sav", "first"}, {"p1/slot.sav~1", "second"}, {"p1/slot.sav~2", "latest"},
                                 {"lone~1", "a name of its own"}});
  put(top + one.namespaceID(), {{"options.ini", "opts"}});
  std::string out;
  ASSERT_FALSE(restore("_switch-2027-01-01T12-00-00Z", &out)) << out;
  EXPECT_EQ(game(), (Tree{{"lone~1", "a name of its own"}, {"options.ini", "opts"}, {"p1/slot.sav", "latest"}}));

  // The older layout numbers the pattern folders by position.
  put("state/_switch-2026-01-01T00-00-00Z/demo/1", {{"options.ini", "older opts"}});
  // Folder 1 is the second pattern in the ledger, one, as positions count from 0.
  ASSERT_FALSE(restore("_switch-2026-01-01T00-00-00Z", &out));
  EXPECT_EQ(game().at("options.ini"), "older opts");
}

TEST_F(Kept, ANamespaceTheLedgerLacksGoesThroughTheDeclarations) {
  const ledgerPattern declared{at("data"), "demo/*.sav", false};
  // The account is recorded with no patterns, so only declared can place the files.
  ledger({});
  put("state/_switch-2027-01-01T12-00-00Z/demo/" + declared.namespaceID(), {{"a.sav", "mine"}});
  put("state/_switch-2027-01-01T12-00-00Z/demo/ffffffffffff", {{"b.sav", "lost pattern"}});
  int asked = 0;
  job_.declared = [&]() -> Result<std::vector<ledgerPattern>> {
    asked++;
    return std::vector<ledgerPattern>{declared};
  };
  std::string out;
  Error err = restore("_switch-2027-01-01T12-00-00Z", &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), at("state/_switch-2027-01-01T12-00-00Z/demo/ffffffffffff") +
                               " matches none of demo's save folders on this computer; copy its files back by hand");
  // Two folders are unknown to the ledger, yet the declarations are asked for once in this
  // restore.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(game(), Tree{});  // refused before anything changed
  // The folder stays behind, empty, and no longer stands in the way.
  ASSERT_FALSE(platform::removeFile(at("state/_switch-2027-01-01T12-00-00Z/demo/ffffffffffff/b.sav")));
  ASSERT_FALSE(restore("_switch-2027-01-01T12-00-00Z", &out));
  EXPECT_EQ(game(), (Tree{{"a.sav", "mine"}}));
}

TEST_F(Kept, RefusalsChangeNothing) {
  put("state/_pull-2027-01-01T13-19-04Z/demo/XDG_DATA_HOME/demo", {{"a.sav", "kept"}});
  // NOT_A_ROOT isn't among the roots of the context, so there is no place to put its file.
  put("state/_pull-2027-01-01T13-19-05Z/demo/NOT_A_ROOT", {{"a.sav", "kept"}});
  put("state/_pull-2027-01-01T13-19-06Z/demo/XDG_DATA_HOME/demo", {{"d.sav", "a folder is in its place"}});
  put("state/_pull-2027-01-01T13-19-07Z/demo/XDG_DATA_HOME/demo", {{"a.sav/x", "a file is where its folder goes"},
                                                                  {"b.sav", "would come first"}});
  put("data/demo", {{"a.sav", "mine"}});
  // A folder with the name of a save file that the 13-19-06 copy holds.
  ASSERT_FALSE(localfs::mkdirAllDurable(at("data/demo/d.sav"), 0700));
  const std::string name = "_pull-2027-01-01T13-19-04Z";
  struct Case {
    std::string name;
    std::function<void()> before;
    std::string want;
  };
  // Outlives each step's lambda, so a lock taken for one case is held while restore runs.
  localfs::Lock held;
  const std::vector<Case> cases = {
      {"_pull-2027-01-01T13-19-09Z", nullptr,
       "there is no kept copy _pull-2027-01-01T13-19-09Z; `kiv saves backups` lists them"},
      {"../state/" + name, nullptr, "there is no kept copy ../state/" + name + "; `kiv saves backups` lists them"},
      {"locks", nullptr, "there is no kept copy locks; `kiv saves backups` lists them"},
      {"_pull-2027-01-01T13-19-05Z", nullptr,
       at("state/_pull-2027-01-01T13-19-05Z/demo/NOT_A_ROOT") +
           " matches none of demo's save folders on this computer; copy its files back by hand"},
      {"_pull-2027-01-01T13-19-06Z", nullptr,
       at("data/demo/d.sav") + " is a folder, not a save file; nothing was restored"},
      {"_pull-2027-01-01T13-19-07Z", nullptr, "refusing to use " + at("data/demo/a.sav") + ": not a real directory"},
      {name, [&] { held = std::move(*localfs::tryLockFileIn(job_.lockDir, "demo.lock")); },
       localfs::errAppBusy.message()},  // a sync, or a switch, of the game
      {name,
       [&] {
         // Frees demo.lock first, so that the refusal comes from demo.running.
         held.release();
         held = std::move(*localfs::tryLockFileIn(job_.lockDir, "demo.running"));
       },
       "demo is running; restore its saves when it has exited"},
      {name,
       [&] {
         // Frees demo.running, so that only the unfinished switch's journal is left to refuse.
         held.release();
         ASSERT_FALSE(localfs::writeAtomic(job_.lockDir, localfs::kSwitchJournalName,
                                           canonicalJSON(switchJournal{"http://x", "new-2", "take-cloud", "t"})));
       },
       "a switch of this computer's cloud saves to account new-2 didn't finish; run `kiv saves switch-account` "
       "again (as that account)"},
      {name,
       [&] {
         // Removes the journal, so that only demo.desktop is left to refuse.
         ASSERT_FALSE(platform::removeFile(nativepath::join(job_.lockDir, localfs::kSwitchJournalName)));
         ASSERT_FALSE(localfs::writeAtomic(job_.lockDir, "demo.desktop", ""));
       },
       errThisGameManaged.message()},
  };
  // From the first lock on, each case undoes the one before it; moving one could change which
  // refusal is met.
  for (const Case& c : cases) {
    if (c.before) c.before();
    std::string out;
    Error err = restore(c.name, &out);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(game(), (Tree{{"a.sav", "mine"}})) << c.name;
    // No restore copy is started either, so the refusal comes before a restore folder is made in
    // the backup root.
    EXPECT_FALSE(platform::lstat(at("state/_restore-2027-01-01T13-20-04Z")).has_value()) << c.name;
  }
  job_.slug = "other";
  std::string out;
  // The demo.desktop file is still there; it doesn't affect another game.
  EXPECT_EQ(restore(name, &out).message(), "the kept copy " + name +
                                               " holds nothing for other; `kiv saves backups other` lists that "
                                               "game's copies");
}

}  // namespace
}  // namespace kiv
