// The kept copies of saves as a player finds and uses them: `kiv saves
// backups` lists what forced pulls, switches and restores kept, and `kiv
// saves restore-backup` puts one back, keeping first what it replaces; a
// kill at any of its steps loses nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "base/json.h"
#include "localfs/testing/env.h"
#include "localfs/testing/kill_steps.h"
#include "tests/e2e/saves_computers.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Columns two blanks apart, padded to the widest entry.
const std::regex kLine(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)  (.+?)  +([a-z-]+)  +(\d+) file\(s\), (\d+) bytes  +)"
                       R"((_(pull|switch|restore)-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ(-\d+)?)$)");

struct Line {
  std::string what, game, name;
  int files = 0, bytes = 0;
};

// The lines of `kiv saves backups`, each checked against the list's form.
std::vector<Line> lines(const KivRun& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<Line> out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, kLine)) {
      ADD_FAILURE() << "not a line of the list: " << l;
      continue;
    }
    out.push_back({m[2], m[3], m[6], std::stoi(m[4]), std::stoi(m[5])});
  }
  return out;
}

class KeptCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testing::DevServer::startSeeded(testing::demoSeedWithApp(
        "moon-game", "Moon Game", "{APPDATA}/MoonGame/*.sav", "{XDG_DATA_HOME}/moon-game/*.sav"));
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    a_ = std::make_unique<Computer>(server_->baseURL());
    b_ = std::make_unique<Computer>(server_->baseURL());
  }
  // The cloud save holds "cloud" in slot1.sav; b_ has its own progress and
  // pulls with --force. The kept copy's name.
  std::string forcedPull(const std::string& mine = "unsynced progress") {
    a_->write("slot1.sav", "cloud");
    EXPECT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
    b_->write("slot1.sav", mine);
    EXPECT_TRUE(succeeded(b_->kiv({"saves", "pull", kGame, "--force"})));
    std::vector<Line> l = lines(b_->kiv({"saves", "backups"}));
    return l.empty() ? "" : l.front().name;
  }

  std::unique_ptr<testing::DevServer> server_;
  std::unique_ptr<Computer> a_, b_;
};

TEST_F(KeptCopies, AForcedPullsCopyIsListedAndComesBackByteForByte) {
  KivRun none = b_->kiv({"saves", "backups"});
  EXPECT_EQ(none.out, "no kept copies of saves\n");
  EXPECT_EQ(none.status, 0);

  const std::string name = forcedPull();
  std::vector<Line> l = lines(b_->kiv({"saves", "backups"}));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].what, "forced pull");
  EXPECT_EQ(l[0].game, kGame);
  EXPECT_EQ(l[0].files, 1);
  EXPECT_EQ(l[0].bytes, 17);
  ASSERT_EQ(b_->saves()["slot1.sav"], "cloud");

  KivRun r = b_->kiv({"saves", "restore-backup", kGame, name});
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "restored 1 file(s) of demo-game from " + name +
                       "; the cloud save is unchanged (`kiv saves status demo-game` compares)\n");
  EXPECT_TRUE(r.err.starts_with("kept a copy of 1 local file(s) that the restore replaces in ")) << r.err;
  EXPECT_EQ(b_->saves(), (Files{{"slot1.sav", "unsynced progress"}}));

  // What it replaced is kept too, and listed first.
  l = lines(b_->kiv({"saves", "backups", kGame}));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].what, "restore");
  EXPECT_TRUE(l[0].name.starts_with("_restore-")) << l[0].name;
  EXPECT_EQ(l[0].bytes, 5);
  EXPECT_EQ(l[1].name, name);
  Files kept = Computer::filesBelow(b_->backupsDir() + "/" + l[0].name);
  EXPECT_EQ(kept.at("demo-game/" + Computer::member("slot1.sav")), "cloud");

  // The sync state is the pull's: the player decides whether to push.
  KivRun st = b_->kiv({"saves", "status", kGame});
  EXPECT_NE(st.out.find("local-ahead"), std::string::npos) << st.out << st.err;
}

TEST_F(KeptCopies, TwoGamesJSONAndRefusals) {
  const std::string demo = forcedPull();
  auto moonSave = [](const Computer& c) {
    return c.home.root() + (kivIsWindows() ? "/appdata/MoonGame" : "/data/moon-game");
  };
  fs::create_directories(moonSave(*a_));
  std::ofstream(moonSave(*a_) + "/m.sav") << "moon";
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", "moon-game"})));
  fs::create_directories(moonSave(*b_));
  std::ofstream(moonSave(*b_) + "/m.sav") << "my moon";
  ASSERT_TRUE(succeeded(b_->kiv({"saves", "pull", "moon-game", "--force"})));

  std::vector<Line> l = lines(b_->kiv({"saves", "backups"}));
  ASSERT_EQ(l.size(), 2u);
  std::set<std::string> games{l[0].game, l[1].game};
  EXPECT_EQ(games, (std::set<std::string>{"demo-game", "moon-game"}));
  l = lines(b_->kiv({"saves", "backups", "moon-game"}));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].bytes, 7);

  KivRun js = b_->kiv({"saves", "backups", "--json"});
  ASSERT_TRUE(succeeded(js));
  auto j = parseJson(js.out);
  ASSERT_TRUE(j && j->is_array() && j->size() == 2) << js.out;
  for (const Json& c : *j) {
    EXPECT_EQ(c["kept_by"], Json::array({"forced-pull"})) << c.dump();
    EXPECT_EQ(c["files"], 1);
    EXPECT_TRUE(c["time"].get<std::string>().ends_with("Z"));
    EXPECT_TRUE(c.contains("local_time") && c.contains("folder") && c.contains("what"));
  }
  KivRun one = b_->kiv({"saves", "backups", "demo-game", "--json"});
  auto j1 = parseJson(one.out);
  ASSERT_TRUE(j1 && j1->size() == 1);
  EXPECT_EQ((*j1)[0]["name"], demo);
  EXPECT_EQ((*j1)[0]["bytes"], 17);

  KivRun unknown = b_->kiv({"saves", "restore-backup", kGame, "_pull-2020-01-01T00-00-00Z"});
  EXPECT_EQ(unknown.err, "error: there is no kept copy _pull-2020-01-01T00-00-00Z; `kiv saves backups` lists them\n");
  EXPECT_EQ(unknown.status, 1);
  KivRun elsewhere = b_->kiv({"saves", "restore-backup", "sun-game", demo});
  EXPECT_EQ(elsewhere.err, "error: the kept copy " + demo +
                               " holds nothing for sun-game; `kiv saves backups sun-game` lists that game's "
                               "copies\n");
  KivRun usage = b_->kiv({"saves", "restore-backup", kGame});
  EXPECT_EQ(usage.err, "error: usage: kiv saves restore-backup SLUG NAME\n");

  // A pattern folder whose namespace neither the ledger nor the app's
  // declarations know: refused with the folder, nothing changed.
  const std::string lost = b_->backupsDir() + "/_switch-2026-01-01T00-00-00Z/demo-game/0123456789ab";
  fs::create_directories(lost);
  std::ofstream(lost + "/old.sav") << "old";
  const Files before = b_->saves();
  KivRun none = b_->kiv({"saves", "restore-backup", kGame, "_switch-2026-01-01T00-00-00Z"});
  EXPECT_EQ(none.err, "error: " + KivHome::kivPath(lost) +
                          " matches none of demo-game's save folders on this computer; copy its files back by hand\n");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(b_->saves(), before);
}

TEST_F(KeptCopies, CopiesOfTheFormerFolderAndTheHomeStateFolder) {
  if (kivIsWindows()) GTEST_SKIP() << "Windows keeps its copies beside the lock folder, as before";
  // Without XDG_STATE_HOME the copies go to ~/.local/state; a relative one
  // is ignored the same way.
  b_->home.set("XDG_STATE_HOME", "relative/state");
  const std::string name = forcedPull();
  EXPECT_EQ(Computer::filesBelow(b_->home.root() + "/home/.local/state/kiv/save-backups/" + name).size(), 2u);
  // An earlier version's copy beside the lock folder, with no note.
  const std::string former = b_->home.root() + "/localappdata/kiv/save-backups/_pull-2026-12-31T10-00-00Z/demo-game/" +
                             Computer::member("slot1.sav");
  fs::create_directories(fs::path(former).parent_path());
  std::ofstream(former) << "last year";
  std::vector<Line> l = lines(b_->kiv({"saves", "backups"}));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].name, name);
  EXPECT_EQ(l[1].name, "_pull-2026-12-31T10-00-00Z");
  EXPECT_EQ(l[1].what, "pull");
  ASSERT_TRUE(succeeded(b_->kiv({"saves", "restore-backup", kGame, "_pull-2026-12-31T10-00-00Z"})));
  EXPECT_EQ(b_->saves(), (Files{{"slot1.sav", "last year"}}));
  // The former copy stays where it was; the new one went to the state folder.
  EXPECT_TRUE(fs::exists(former));
  l = lines(b_->kiv({"saves", "backups"}));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(fs::exists(b_->home.root() + "/home/.local/state/kiv/save-backups/" + l[0].name));
}

// One HOME, two accounts: Alice's saves go aside in a switch to Bob and
// come back after the switch back.
TEST_F(KeptCopies, ASwitchsCopyComesBackAfterSwitchingBack) {
  KivHome& h = a_->home;
  auto login = [&](const std::string& user) {
    ASSERT_TRUE(succeeded(h.run({"login", "--email", user + "@example.com", "--password", user + "-password"})));
  };
  login("alice");
  a_->write("slot1.sav", "alice 1");
  a_->write("profiles/p1.sav", "alice 2");
  ASSERT_TRUE(succeeded(h.run({"saves", "push", kGame})));
  const Files alices = a_->saves();
  login("bob");
  ASSERT_TRUE(succeeded(h.run({"saves", "switch-account", "--yes"})));
  EXPECT_EQ(a_->saves(), Files{});
  std::vector<Line> l = lines(h.run({"saves", "backups"}));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(std::regex_match(l[0].what, std::regex("switch from account \\S+"))) << l[0].what;
  EXPECT_EQ(l[0].files, 2);
  login("alice");
  ASSERT_TRUE(succeeded(h.run({"saves", "switch-account", "--yes"})));
  KivRun r = h.run({"saves", "restore-backup", kGame, l[0].name});
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.err, "");  // nothing there to keep
  EXPECT_EQ(a_->saves(), alices);
}

// restore-backup killed at its every rename, link and unlink: each save
// file is the old one or the kept one, and before the first of them
// changes, the _restore copy holds every file it replaces.
class RestoreBackupKilled : public KeptCopies {
 protected:
  void SetUp() override {
    if (kivIsWindows()) GTEST_SKIP() << "the crash tests trace the Linux build with strace";
    KeptCopies::SetUp();
    // The traced runs take this process's environment: b_'s.
    for (const auto& [name, value] : b_->home.vars()) env_.set(name, value);
    env_.set("KIV_TOKEN", std::nullopt);
  }
  void TearDown() override {
    if (!kept_.empty()) fs::remove_all(kept_);
  }
  localfs::testing::ScopedEnv env_;
  std::string kept_;
};

TEST_F(RestoreBackupKilled, EachFileWholeAndTheCopyCompleteFirst) {
  // Kept: three files. Here now: two of them with other bytes, one absent.
  a_->write("slot1.sav", "cloud 1");
  a_->write("deep/slot2.sav", "cloud 2");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  b_->write("slot1.sav", "kept 1");
  b_->write("deep/slot2.sav", "kept 2");
  b_->write("extra/slot3.sav", "kept 3");
  ASSERT_TRUE(succeeded(b_->kiv({"saves", "pull", kGame, "--force"})));
  std::vector<Line> l = lines(b_->kiv({"saves", "backups"}));
  ASSERT_EQ(l.size(), 1u);
  fs::remove(b_->saveDir() + "/extra/slot3.sav");  // not in the cloud save; here it is absent
  const std::string copy = b_->backupsDir() + "/" + l[0].name + "/demo-game/" + Computer::member("extra/slot3.sav");
  fs::create_directories(fs::path(copy).parent_path());
  std::ofstream(copy) << "kept 3";
  const Files old = b_->saves();
  const Files now = {{"slot1.sav", "kept 1"}, {"deep/slot2.sav", "kept 2"}, {"extra/slot3.sav", "kept 3"}};
  const Files replaced = {{"slot1.sav", "cloud 1"}, {"deep/slot2.sav", "cloud 2"}};
  kept_ = b_->home.root() + ".kept";
  fs::remove_all(kept_);
  fs::copy(b_->home.root(), kept_, fs::copy_options::recursive);

  // Whether some _restore copy holds every replaced file whole.
  auto restoreCopyComplete = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(b_->backupsDir(), ec)) {
      if (!e.path().filename().string().starts_with("_restore-")) continue;
      Files got = Computer::filesBelow(e.path().string() + "/demo-game");
      bool all = true;
      for (const auto& [rel, bytes] : replaced) {
        auto it = got.find(Computer::member(rel));
        all = all && it != got.end() && it->second == bytes;
      }
      if (all) return true;
    }
    return false;
  };
  std::vector<std::string> args = kivCommand();
  for (const char* a : {"saves", "restore-backup", kGame}) args.push_back(a);
  args.push_back(l[0].name);
  int kills = 0;
  localfs::testing::killAtEveryStep({
      .args = args,
      .prepare =
          [&] {
            fs::remove_all(b_->home.root());
            fs::copy(kept_, b_->home.root(), fs::copy_options::recursive);
          },
      .killed =
          [&](const std::string& when) {
            SCOPED_TRACE(when);
            kills++;
            Files saves = b_->saves();
            bool changed = false;
            for (const auto& [rel, bytes] : saves) {
              auto o = old.find(rel);
              bool isOld = o != old.end() && o->second == bytes;
              EXPECT_TRUE(isOld || bytes == now.at(rel)) << rel << " holds " << bytes;
              changed = changed || !isOld;
            }
            for (const auto& [rel, bytes] : old) changed = changed || !saves.contains(rel);
            if (changed) {
              EXPECT_TRUE(restoreCopyComplete());
            }
          },
      .done =
          [&](const std::string& when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(b_->saves(), now);
            EXPECT_TRUE(restoreCopyComplete());
          },
  });
  EXPECT_GE(kills, 5);  // the note, two copies, three files
}

}  // namespace
}  // namespace kiv::e2e
