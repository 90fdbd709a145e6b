// One cloud save for Windows and Linux. demo-game declares a windows and a
// linux save path that pair, so the Linux kiv stores its saves as the
// Windows kiv names them and places the Windows kiv's saves in its own
// folder. In the Windows stage (KIV_E2E_WINDOWS=1) the Windows computer is
// kiv.exe under Wine against the same kiv-devserver; otherwise the Windows
// side is an archive laid out as it writes one, and a Windows restore plan
// of what the Linux kiv uploaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/json.h"
#include "saves/archive/fingerprint.h"
#include "saves/archive/scan.h"
#include "saves/archive/tar_fixture.h"
#include "tests/e2e/run_kiv.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

const std::string kSplitWindows = "{APPDATA}/Split/**";
const std::string kSplitLinux = "{XDG_DATA_HOME}/split/*.sav";
const std::vector<std::string> kHomeWindows = {"{HOME}/AppData/Roaming/HomeGame/**",
                                               "{USERPROFILE}/Saved Games/HomeGame/*.sav"};
const std::vector<std::string> kHomeLinux = {"{HOME}/.home-game/**", "{XDG_DATA_HOME}/home-game/*.sav"};

Json pairingSeed() {
  Json seed = testing::demoSeed();
  // Globs that differ: the two lists don't pair.
  seed["apps"].push_back({{"slug", "split-game"},
                          {"name", "Split"},
                          {"team", "studio"},
                          {"save_paths", {{"windows", {kSplitWindows}}, {"linux", {kSplitLinux}}}}});
  // Windows bases below the home folder, in the usual places of APPDATA
  // and SAVED_GAMES.
  seed["apps"].push_back({{"slug", "home-game"},
                          {"name", "Home"},
                          {"team", "studio"},
                          {"save_paths", {{"windows", kHomeWindows}, {"linux", kHomeLinux}}}});
  return seed;
}

// One computer of bob's, with the Linux kiv or the Windows one.
class Player {
 public:
  Player(const std::string& api, bool windows) : windows_(windows) {
    home.set("KIV_API_BASE", api);
    EXPECT_TRUE(succeeded(kiv({"login", "--email", "bob@example.com", "--password", "bob-password"})));
  }
  KivRun kiv(const std::vector<std::string>& args) const {
    if (windows_) return home.run(args);
    std::vector<std::string> cmd{KIV_BINARY};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return home.runProgram(cmd);
  }
  // demo-game's save folder on this computer.
  std::string saveDir() const { return home.root() + (windows_ ? "/appdata/DemoGame" : "/data/demo-game"); }
  void write(const std::string& dir, const std::string& rel, const std::string& content) const {
    fs::path p = dir + "/" + rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void write(const std::string& rel, const std::string& content) const { write(saveDir(), rel, content); }
  static Files filesBelow(const std::string& dir) {
    Files out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir, ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      out[fs::relative(e.path(), dir).generic_string()] = std::string(std::istreambuf_iterator<char>(f), {});
    }
    return out;
  }
  Files saves() const { return filesBelow(saveDir()); }
  // The status line of `saves status`.
  std::string verdict(const std::string& slug = "demo-game") const {
    KivRun r = kiv({"saves", "status", slug});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t at = r.out.find("status: ");
    return at == std::string::npos ? r.out : r.out.substr(at + 8, r.out.find('\n', at) - at - 8);
  }

  KivHome home;

 private:
  bool windows_;
};

class SavesPairing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testing::DevServer::startSeeded(pairingSeed());
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
  }
  std::unique_ptr<Player> linux() { return std::make_unique<Player>(server_->baseURL(), false); }
  std::unique_ptr<Player> windows() { return std::make_unique<Player>(server_->baseURL(), true); }

  std::string cloudBytes(const std::string& slug = "demo-game") {
    auto save = server_->control().cloudSave("bob", slug);
    EXPECT_TRUE(save) << save.error().message();
    return save ? save->bytes : "";
  }
  void setCloud(const fixture::tarBuilder& tar, const std::string& slug = "demo-game") {
    auto r = server_->control().setCloudSave("bob", slug, fixture::gzip(tar.bytes()));
    ASSERT_TRUE(r) << r.error().message();
  }
  // What a Windows client's restore of the cloud save plans, by planned
  // name: its roots are folders of a scratch computer (APPDATA and SAVED_GAMES
  // in their usual places below HOME), its declaration the app's windows
  // list.
  std::map<std::string, std::string> windowsPlan(const std::string& slug, const std::vector<std::string>& decl) {
    KivHome scratch;
    std::string home = scratch.root() + "/home";
    saveContext ctx{"windows",
                    {{"HOME", home}, {"APPDATA", home + "/AppData/Roaming"}, {"SAVED_GAMES", home + "/Saved Games"}},
                    nativeFlavour};
    std::string bytes = cloudBytes(slug);
    auto scan = scanArchiveWith({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, ctx,
                                {{"windows", decl}}, false, {});
    EXPECT_TRUE(scan) << scan.error().message();
    std::map<std::string, std::string> out;
    if (!scan) return out;
    EXPECT_EQ(scan->unmapped, std::vector<std::string>{});
    for (const auto& [key, f] : scan->planned) out[key] = f.sha;
    return out;
  }

  std::unique_ptr<testing::DevServer> server_;
};

std::string pulled(int n) { return "pulled " + std::to_string(n) + " file(s) from cloud (sha256="; }

// The six steps of a player with a Windows PC and a Linux handheld.
TEST_F(SavesPairing, LinuxAndWindowsShareOneCloudSave) {
  if (!kivIsWindows()) GTEST_SKIP() << "needs kiv.exe: the Windows stage runs this test under Wine";
  auto pc = windows();
  auto deck = linux();
  const Files first = {{"slot1.sav", "one"}, {"sub/slot2.sav", "two"}};

  // 1. The Windows kiv pushes.
  for (const auto& [rel, bytes] : first) pc->write(rel, bytes);
  ASSERT_TRUE(succeeded(pc->kiv({"saves", "push", "demo-game"})));

  // 2. The Linux kiv pulls into its own folder, byte for byte; both agree.
  KivRun r = deck->kiv({"saves", "pull", "demo-game"});
  ASSERT_TRUE(succeeded(r));
  EXPECT_TRUE(r.out.starts_with(pulled(2))) << r.out;
  EXPECT_EQ(deck->saves(), first);
  EXPECT_EQ(deck->verdict(), "in-sync");
  EXPECT_EQ(pc->verdict(), "in-sync");

  // 3. The Linux kiv changes a file and pushes.
  deck->write("slot1.sav", "one, played on the handheld");
  ASSERT_TRUE(succeeded(deck->kiv({"saves", "push", "demo-game"})));

  // 4. The Windows kiv pulls those bytes into %APPDATA%.
  r = pc->kiv({"saves", "pull", "demo-game"});
  ASSERT_TRUE(succeeded(r));
  EXPECT_TRUE(r.out.starts_with(pulled(2))) << r.out;
  const Files now = {{"slot1.sav", "one, played on the handheld"}, {"sub/slot2.sav", "two"}};
  EXPECT_EQ(pc->saves(), now);
  EXPECT_EQ(deck->verdict(), "in-sync");

  // 5. Two more computers that hold the same files, put there by hand,
  // adopt the cloud save instead of calling it a conflict.
  auto pc2 = windows();
  auto deck2 = linux();
  for (const auto& [rel, bytes] : now) {
    pc2->write(rel, bytes);
    deck2->write(rel, bytes);
  }
  r = pc2->kiv({"saves", "push", "demo-game"});
  EXPECT_EQ(r.out, "nothing to push: the cloud save already holds these files\n") << r.err;
  EXPECT_EQ(r.status, 0);
  r = deck2->kiv({"saves", "pull", "demo-game"});
  EXPECT_EQ(r.out, "already in sync: the local saves match the cloud save\n") << r.err;
  EXPECT_EQ(r.status, 0);

  // 6. An app whose lists don't pair: the Linux pull says why, and status
  // doesn't send the player back to it.
  pc->write(pc->home.root() + "/appdata/Split", "a.sav", "split");
  ASSERT_TRUE(succeeded(pc->kiv({"saves", "push", "split-game"})));
  EXPECT_EQ(deck->verdict("split-game"), "server-ahead (run: kiv saves pull)");
  r = deck->kiv({"saves", "pull", "split-game"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "restored 0 file(s); 1 could not be placed on this machine:\n"
            "  APPDATA/Split/a.sav\n"
            "note: the cloud save holds files under Windows save folders (APPDATA), and the app declares no linux "
            "save paths that pair with them: the globs at save_paths[0] differ (\"**\" and \"*.sav\")\n"
            "error: cloud save only partly restored for linux; sync state not recorded\n");
  EXPECT_EQ(deck->verdict("split-game"),
            "server-ahead (a pull can't place the cloud save's files under APPDATA: the app declares no linux save "
            "paths that pair with them)");
}

// The Linux kiv against a cloud save laid out as a Windows kiv writes one,
// in both spellings of APPDATA; what it uploads is what a Windows restore
// places, under the same fingerprint.
TEST_F(SavesPairing, LinuxStoresTheWindowsForm) {
  auto deck = linux();
  setCloud(fixture::tarBuilder()
               .file("APPDATA/DemoGame/slot1.sav", "one")
               .file("HOME/AppData/Roaming/DemoGame/sub/slot2.sav", "two")
               .end());
  KivRun r = deck->kiv({"saves", "pull", "demo-game"});
  ASSERT_TRUE(succeeded(r));
  EXPECT_TRUE(r.out.starts_with(pulled(2))) << r.out;
  EXPECT_EQ(deck->saves(), (Files{{"slot1.sav", "one"}, {"sub/slot2.sav", "two"}}));
  std::string fp = contentFP({{"APPDATA/DemoGame/slot1.sav", sha256Bytes("one")},
                              {"APPDATA/DemoGame/sub/slot2.sav", sha256Bytes("two")}});
  r = deck->kiv({"saves", "status", "demo-game"});
  EXPECT_NE(r.out.find("local:  " + fp.substr(0, 12) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status: in-sync\n"), std::string::npos) << r.out;
  // Another Linux computer with the same files adopts the Windows cloud save.
  auto deck2 = linux();
  deck2->write("slot1.sav", "one");
  deck2->write("sub/slot2.sav", "two");
  r = deck2->kiv({"saves", "pull", "demo-game"});
  EXPECT_EQ(r.out, "already in sync: the local saves match the cloud save\n") << r.err;
  EXPECT_EQ(r.status, 0);

  deck->write("slot1.sav", "one, again");
  ASSERT_TRUE(succeeded(deck->kiv({"saves", "push", "demo-game"})));
  EXPECT_EQ(windowsPlan("demo-game", {"{APPDATA}/DemoGame/**"}),
            (std::map<std::string, std::string>{{"APPDATA/DemoGame/slot1.sav", sha256Bytes("one, again")},
                                                {"APPDATA/DemoGame/sub/slot2.sav", sha256Bytes("two")}}));

  // Windows bases below the home folder: the deeper roots name the files.
  deck->write(deck->home.root() + "/home/.home-game", "deep/x.sav", "x");
  deck->write(deck->home.root() + "/data/home-game", "y.sav", "y");
  ASSERT_TRUE(succeeded(deck->kiv({"saves", "push", "home-game"})));
  EXPECT_EQ(windowsPlan("home-game", kHomeWindows),
            (std::map<std::string, std::string>{{"APPDATA/HomeGame/deep/x.sav", sha256Bytes("x")},
                                                {"SAVED_GAMES/HomeGame/y.sav", sha256Bytes("y")}}));
}

// Names a Windows client couldn't restore are refused before anything is
// uploaded, with one line.
TEST_F(SavesPairing, NamesWindowsCantRestoreAreRefused) {
  auto deck = linux();
  struct Case {
    Files files;
    std::string err;
  } cases[] = {
      {{{"Slot.sav", "a"}, {"slot.sav", "b"}},
       "error: can't upload both " + deck->saveDir() + "/Slot.sav and " + deck->saveDir() +
           "/slot.sav: their names differ only in upper/lower case, which Windows can't restore as two files; "
           "nothing was uploaded (rename one)\n"},
      {{{"a:b.sav", "a"}},
       "error: can't upload " + deck->saveDir() +
           "/a:b.sav: \"a:b.sav\" contains one of < > : \" | ? *, which Windows can't restore; nothing was uploaded "
           "(rename or move it)\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(deck->saveDir());
    for (const auto& [rel, bytes] : c.files) deck->write(rel, bytes);
    KivRun r = deck->kiv({"saves", "push", "demo-game"});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    auto save = server_->control().cloudSave("bob", "demo-game");
    ASSERT_TRUE(save) << save.error().message();
    EXPECT_FALSE(save->exists);
  }
}

// Unpaired lists: a Windows cloud save can't be placed, the pull says why
// in one line, and status stops sending the player back to the pull until
// the cloud save changes.
TEST_F(SavesPairing, UnpairedPullSaysWhyAndStatusDoesNotLoop) {
  auto deck = linux();
  setCloud(fixture::tarBuilder().file("APPDATA/Split/a.sav", "a").file("DOCUMENTS/Split/b.sav", "b").end(),
           "split-game");
  EXPECT_EQ(deck->verdict("split-game"), "server-ahead (run: kiv saves pull)");
  KivRun r = deck->kiv({"saves", "pull", "split-game"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "restored 0 file(s); 2 could not be placed on this machine:\n"
            "  APPDATA/Split/a.sav\n"
            "  DOCUMENTS/Split/b.sav\n"
            "note: the cloud save holds files under Windows save folders (APPDATA, DOCUMENTS), and the app declares "
            "no linux save paths that pair with them: the globs at save_paths[0] differ (\"**\" and \"*.sav\")\n"
            "error: cloud save only partly restored for linux; sync state not recorded\n");
  const std::string gist =
      "server-ahead (a pull can't place the cloud save's files under APPDATA, DOCUMENTS: the app declares no linux "
      "save paths that pair with them)";
  EXPECT_EQ(deck->verdict("split-game"), gist);

  // Another cloud save is another question.
  setCloud(fixture::tarBuilder().file("XDG_DATA_HOME/split/c.sav", "c").end(), "split-game");
  EXPECT_EQ(deck->verdict("split-game"), "server-ahead (run: kiv saves pull)");
  r = deck->kiv({"saves", "pull", "split-game", "--force"});
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(deck->verdict("split-game"), "in-sync");
}

// When the lists pair, a change of the windows list changes what the Linux
// kiv stores: its baseline no longer covers the cloud save.
TEST_F(SavesPairing, AChangedWindowsListIsAChangedDeclaration) {
  auto deck = linux();
  deck->write("slot1.sav", "one");
  ASSERT_TRUE(succeeded(deck->kiv({"saves", "push", "demo-game"})));
  EXPECT_EQ(deck->verdict(), "in-sync");

  KivHome publisher;
  publisher.set("KIV_API_BASE", server_->baseURL());
  publisher.set("KIV_TOKEN", "kiv_tt_studio_test_token");
  ASSERT_TRUE(succeeded(publisher.runProgram(
      {KIV_BINARY, "saves", "config", "demo-game", "--os", "windows", "--path", "{LOCALAPPDATA}/DemoGame/**"})));
  // The files are the same, but their names in the cloud save are not.
  KivRun r = deck->kiv({"saves", "status", "demo-game"});
  EXPECT_NE(r.out.find("status: conflict (save paths changed)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("note:   the save paths changed since the last sync here"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kiv::e2e
