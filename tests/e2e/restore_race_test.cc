// kiv saves pull while the world moves under it: a game that writes its
// save files while kiv restores them, and a disk with little room left.
//
// Linux only: strace holds kiv at its renames, and the small disk is a
// tmpfs that the test mounts. The Windows stage skips these tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>

#include "localfs/testing/child.h"
#include "localfs/testing/kill_steps.h"
#include "tests/e2e/saves_computers.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

class RestoreRace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kivIsWindows()) GTEST_SKIP() << "these tests trace the Linux build with strace";
    if (!platform::findExecutable("strace")) GTEST_SKIP() << "strace is not installed (scripts/setup.sh adds it)";
  }

  // A new server with no cloud save yet.
  void startServer() {
    server_.reset();
    auto srv = testing::DevServer::start();
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    auto seeded = server_->control().seed(testing::demoSeed());
    ASSERT_TRUE(seeded) << seeded.error().message();
  }

  // strace with opts, then kiv.
  static std::vector<std::string> strace(const std::vector<std::string>& opts) {
    std::vector<std::string> cmd = {"strace", "-f", "-qq", "-o", "/dev/null"};
    for (std::string& o : localfs::testing::straceSanitizerOptions()) cmd.push_back(std::move(o));
    cmd.insert(cmd.end(), opts.begin(), opts.end());
    return cmd;
  }

  std::unique_ptr<testing::DevServer> server_;
};

// The game writes one save file that the pull replaces and creates one that
// the pull adds, after the pull planned the restore (its journal is there)
// and while every rename and link of kiv's is held back: both are kept, each named on
// standard error, before the cloud save's files take their place.
TEST_F(RestoreRace, AGameWriteDuringThePullIsKeptBeforeItIsReplaced) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "pull --force" : "pull");
    ASSERT_NO_FATAL_FAILURE(startServer());
    Computer a(server_->baseURL()), b(server_->baseURL());
    a.write("a.sav", "a, old");
    a.write("b.sav", "b, old");
    ASSERT_TRUE(succeeded(a.kiv({"saves", "push", kGame})));
    ASSERT_TRUE(succeeded(b.kiv({"saves", "pull", kGame})));
    a.write("a.sav", "a, new");
    a.write("b.sav", "b, new");
    // Large enough to be copied without a name, and linked into place.
    a.write("c/c.sav", "c, new" + std::string(40000, 'c'));
    ASSERT_TRUE(succeeded(a.kiv({"saves", "push", kGame})));

    const std::string dir = b.saveDir();
    localfs::testing::Child game(
        "sh", {"-c",
               "i=0; while [ ! -e \"$1\" ]; do i=$((i+1)); [ $i -gt 10000 ] && exit 1; sleep 0.002; done; "
               "printf 'b, the game' > \"$2/b.sav\"; mkdir -p \"$2/c\"; printf 'c, the game' > \"$2/c/c.sav\"",
               "game", b.journalPath(), dir});
    std::vector<std::string> args = {"saves", "pull", kGame};
    if (force) args.push_back("--force");
    KivRun r = b.home.runUnder(strace({"-e", "inject=rename,renameat,renameat2,linkat:delay_enter=400000"}), args);
    ASSERT_EQ(game.wait().status, 0) << "the game never saw the pull start";
    ASSERT_TRUE(succeeded(r));
    EXPECT_EQ(b.saves(), a.saves());

    std::map<std::string, std::string> kept = Computer::filesBelow(b.backupsDir());
    std::map<std::string, std::string> gameWrites, folderOf, forcedCopies;
    for (const auto& [name, bytes] : kept) {
      if (name.ends_with("/.kiv-kept.json")) {  // the note of what kept the copies
        EXPECT_NE(bytes.find("\"game-write\""), std::string::npos) << bytes;
        continue;
      }
      std::smatch m;
      ASSERT_TRUE(std::regex_match(name, m, std::regex(R"((_pull-[0-9T:Z-]+/demo-game)/XDG_DATA_HOME/demo-game/(.*))")))
          << name;
      if (bytes.find("the game") != std::string::npos) {
        gameWrites[m[2]] = bytes;
        folderOf[m[2]] = b.backupsDir() + "/" + m[1].str();
      } else {
        forcedCopies[m[2]] = bytes;
      }
    }
    EXPECT_EQ(gameWrites, (std::map<std::string, std::string>{{"b.sav", "b, the game"}, {"c/c.sav", "c, the game"}}));
    // A forced pull's copies of the bytes before the game wrote stay beside
    // the game's (which go into a second folder where the name is taken).
    if (force) {
      EXPECT_EQ(forcedCopies, (std::map<std::string, std::string>{{"a.sav", "a, old"}, {"b.sav", "b, old"}}));
    } else {
      EXPECT_EQ(forcedCopies, (std::map<std::string, std::string>{}));
    }
    for (const char* rel : {"b.sav", "c/c.sav"}) {
      EXPECT_NE(r.err.find(dir + "/" + rel + " changed during the pull; kept a copy in " + folderOf[rel] + "\n"),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(b.kiv({"saves", "pull", kGame}).out, "already in sync\n");
  }
}

// A tmpfs mounted on a folder for as long as this lives.
class SmallDisk {
 public:
  SmallDisk(std::string at, const std::string& size) : at_(std::move(at)) {
    fs::create_directories(at_);
    auto r = platform::runCaptured("mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", at_}, std::nullopt, "");
    if (r && r->status == 0) {
      mounted_ = true;
    } else {
      why_ = r ? r->err : r.error().message();
    }
  }
  ~SmallDisk() {
    if (!mounted_) return;
    auto r = platform::runCaptured("umount", {at_}, std::nullopt, "");
    EXPECT_TRUE(r && r->status == 0) << "umount " << at_;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

// Eight save files of 200 KB on a disk with 480 KiB left beside them:
// written one at a time, each replacement needs room for one file, so
// every forced pull must restore all eight.
TEST_F(RestoreRace, ANearlyFullDiskRestoresWhatOneFileAtATimeWould) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  Computer a(server_->baseURL()), b(server_->baseURL());
  // 2 MiB: eight files of 49 pages each, and 120 pages (480 KiB) free.
  SmallDisk disk(b.home.root() + "/data", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs can't be mounted here: " << disk.why();
  std::mt19937 random(7);
  auto version = [&](int v) {
    for (int i = 0; i < 8; i++) {
      std::string bytes(200000, '\0');
      for (char& c : bytes) c = char(random());
      a.write(sprintf("slot%d.sav", i), bytes);
    }
    ASSERT_TRUE(succeeded(a.kiv({"saves", "push", kGame, "--force"}))) << v;
  };
  ASSERT_NO_FATAL_FAILURE(version(0));
  ASSERT_TRUE(succeeded(b.kiv({"saves", "pull", kGame})));
  for (int v = 1; v <= 3; v++) {
    SCOPED_TRACE(v);
    ASSERT_NO_FATAL_FAILURE(version(v));
    KivRun r = b.kiv({"saves", "pull", kGame, "--force"});
    ASSERT_TRUE(succeeded(r));
    EXPECT_TRUE(r.out.starts_with("pulled 8 file(s) from cloud")) << r.out;
    EXPECT_EQ(b.saves(), a.saves());
    EXPECT_EQ(std::distance(fs::directory_iterator(b.saveDir()), fs::directory_iterator{}), 8) << "a copy was left";
  }
}

}  // namespace
}  // namespace kiv::e2e
