// Cloud-save commands under faults counted across all their threads: the
// fault library (localfs/testing/fault_steps.h) kills kiv at its Nth
// fsync, write, create, close, rename, link or unlink, for every N that an
// uninterrupted run reaches, and in a second matrix fails that call with
// EIO, ENOSPC, EXDEV, EACCES or EMFILE instead. Each row of the table below
// is a command over a save folder of about thirty files in nested folders.
// After every fault: each save file is old or new whole, the state is never
// ahead of the server, an error ends with one error line (and success only
// when the work is done), and the next run converges and leaves none of
// kiv's temporary files or staging folders behind.
//
// The runs share one kiv-devserver and run side by side, each worker on a
// computer (HOME, TMPDIR) of its own, put back to the row's start before
// every run. Linux only: the library is preloaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

#include "base/json.h"
#include "localfs/testing/env.h"
#include "localfs/testing/fault_steps.h"
#include "tests/e2e/pull_invariants.h"
#include "tests/e2e/saves_computers.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using localfs::testing::Fault;

// The save folder at the start and at the end of the pulls: files kept,
// changed, deleted and added, in nested folders.
fileSet oldSaves() {
  fileSet s;
  for (int i = 0; i < 30; i++) {
    std::string dir = i < 10 ? "" : i < 20 ? "profiles/p" + std::to_string(i % 3) + "/" : "deep/er/still/";
    s[dir + "slot" + std::to_string(i) + ".sav"] = "old bytes of slot " + std::to_string(i);
  }
  s["big.sav"] = std::string(200000, 'o');
  return s;
}
fileSet newSaves() {
  fileSet s = oldSaves();
  for (int i = 0; i < 30; i += 3) s["slot" + std::to_string(i) + ".sav"] = "new";  // some don't exist: added
  s.erase("slot1.sav");
  s.erase("deep/er/still/slot25.sav");
  s["big.sav"] = std::string(150000, 'n');
  s["fresh/folder/slot40.sav"] = "a file in a new folder";
  s["fresh/folder/big2.sav"] = std::string(40000, 'b');  // new and large: a copy without a name
  return s;
}

// The names of kiv's temporary files below dir.
std::vector<std::string> kivTemps(const std::string& dir) {
  static const std::regex temp(R"((^|/)\.kiv-[^/]*\.tmp$)");
  std::vector<std::string> out;
  for (const auto& [name, bytes] : Computer::filesBelow(dir)) {
    if (std::regex_search(name, temp)) out.push_back(name);
  }
  return out;
}

class FaultMatrix;
struct Row;
void PrintTo(const Row& row, std::ostream* os);

// One row: a command and what holds around it.
struct Row {
  std::string name;
  std::vector<std::string> args;
  // Brings a worker's fresh computer to the row's start, while the cloud
  // save is the old one.
  std::function<void(FaultMatrix&, Computer&)> start;
  // After a faulted run (killed or failed): the invariant.
  std::function<void(FaultMatrix&, const Computer&)> faulted;
  // Runs what finishes the work after a fault (the command again, forced
  // where the journal asks for it).
  std::function<void(FaultMatrix&, const Computer&)> again;
  // The end: the work done, and nothing left to do.
  std::function<void(FaultMatrix&, const Computer&)> finished;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class FaultMatrix : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (kivIsWindows()) GTEST_SKIP() << "the fault library is preloaded into the Linux build";
    // The runs are about the order of kiv's steps, not the disk's: memory
    // (where there is a shared-memory file system) makes each flush cheap.
    if (fs::is_directory("/dev/shm")) env_.set("TMPDIR", "/dev/shm");
    auto srv = testing::DevServer::start();
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    auto seeded = server_->control().seed(testing::demoSeed());
    ASSERT_TRUE(seeded) << seeded.error().message();
    pusher_ = std::make_unique<Computer>(server_->baseURL());
    for (const auto& [name, bytes] : oldSaves()) pusher_->write(name, bytes);
    ASSERT_TRUE(succeeded(pusher_->kiv({"saves", "push", kGame})));
    oldSHA = cloudSHA();
    // Every worker starts from the old cloud save; then the cloud moves on.
    for (int w = 0; w < localfs::testing::matrixWorkers(); w++) {
      auto c = std::make_unique<Computer>(server_->baseURL());
      c->home.set("TMPDIR", c->home.root() + "/tmp");
      fs::create_directories(c->home.root() + "/tmp");
      ASSERT_TRUE(succeeded(c->kiv({"saves", "pull", kGame})));
      GetParam().start(*this, *c);
      if (HasFatalFailure()) return;
      fs::copy(c->home.root(), c->home.root() + ".start", fs::copy_options::recursive);
      workers_.push_back(std::move(c));
    }
    std::filesystem::remove_all(pusher_->saveDir());
    for (const auto& [name, bytes] : newSaves()) pusher_->write(name, bytes);
    ASSERT_TRUE(succeeded(pusher_->kiv({"saves", "push", kGame})));
    newSHA = cloudSHA();
  }
  void TearDown() override {
    for (auto& c : workers_) fs::remove_all(c->home.root() + ".start");
  }

  std::string cloudSHA() {
    auto save = server_->control().cloudSave(kPlayer, kGame);
    EXPECT_TRUE(save) << save.error().message();
    return save ? save->sha256 : "";
  }

  static void putBack(const Computer& c) {
    fs::remove_all(c.home.root());
    fs::copy(c.home.root() + ".start", c.home.root(), fs::copy_options::recursive);
  }

  // How many calls an uninterrupted run of the row makes (of kinds), from
  // a worker's start; the run leaves the start in place.
  long countCalls(const std::string& kinds) {
    const Computer& c = *workers_[0];
    const std::string file = c.home.root() + ".count";
    putBack(c);
    KivRun r = c.home.runUnder(localfs::testing::faultPrefix({.calls = kinds, .countFile = file}), GetParam().args);
    EXPECT_EQ(r.status, 0) << r.err;
    long n = localfs::testing::countIn(file);
    fs::remove(file);
    putBack(c);
    return n;
  }

  // The whole matrix of one action over the calls of kinds.
  void matrix(const std::string& action, const std::string& kinds) {
    const long total = countCalls(kinds);
    ASSERT_GT(total, 0) << "nothing counted";
    std::printf("%s: %ld calls of %s\n", action.c_str(), total, kinds.empty() ? "every kind" : kinds.c_str());
    const Row& row = GetParam();
    localfs::testing::forEveryStep(total, int(workers_.size()), [&](int w, long n) {
      const Fault f{.calls = kinds, .at = n, .action = action};
      SCOPED_TRACE(f.name());
      const Computer& c = *workers_[w];
      putBack(c);
      KivRun r = c.home.runUnder(localfs::testing::faultPrefix(f), row.args);
      if (action == "kill") {
        EXPECT_EQ(r.status, 128 + 9) << "not killed: " << r.out << r.err;
      } else if (r.status != 0) {
        // One error line, the last.
        int errors = 0;
        for (size_t at = 0; (at = r.err.find("error: ", at)) != std::string::npos; at++) {
          if (at == 0 || r.err[at - 1] == '\n') errors++;
        }
        EXPECT_EQ(errors, 1) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n") && r.err.find('\n', r.err.rfind("error: ")) == r.err.size() - 1)
            << r.err;
      }
      row.faulted(*this, c);
      if (action != "kill" && r.status == 0) {
        SCOPED_TRACE("it reported success");
        row.finished(*this, c);
      }
      row.again(*this, c);
      row.finished(*this, c);
      EXPECT_EQ(kivTemps(c.saveDir()), std::vector<std::string>{});
      EXPECT_EQ(kivTemps(c.backupsDir()), std::vector<std::string>{});
      EXPECT_TRUE(fs::is_empty(c.home.root() + "/tmp")) << "a staging folder was left";
    });
  }

 public:
  localfs::testing::ScopedEnv env_;
  std::unique_ptr<testing::DevServer> server_;
  std::unique_ptr<Computer> pusher_;
  std::vector<std::unique_ptr<Computer>> workers_;
  std::string oldSHA, newSHA;
};

// ---- the rows ---------------------------------------------------------------

// After a faulted pull: as after a killed one.
void pullFaulted(FaultMatrix& m, const Computer& c, const fileSet& old, const fileSet& now) {
  checkKilledPull(c, old, now, m.oldSHA, m.newSHA);
}

// Pull (or sync) again, then pull forced when the journal asks for it.
void pullAgain(const Computer& c, const std::string& verb = "pull") {
  KivRun r = c.kiv({"saves", verb, kGame});
  if (r.status != 0 || r.out.find("--force` to retry it") != std::string::npos) {
    EXPECT_TRUE(fs::exists(c.journalPath())) << "a refused pull without a journal: " << r.err;
    r = c.kiv({"saves", "pull", kGame, "--force"});
  }
  EXPECT_EQ(r.status, 0) << r.err;
}

// In sync with the new cloud save.
void pulled(FaultMatrix& m, const Computer& c) {
  EXPECT_EQ(c.saves(), newSaves());
  EXPECT_EQ(baselineSHA(c), m.newSHA);
  EXPECT_FALSE(fs::exists(c.journalPath()));
  EXPECT_EQ(c.kiv({"saves", "pull", kGame}).out, "already in sync\n");
}

// The forced pull's start: unsynced progress in one file and a file the
// cloud never had; either stays in place or in the pull's backup folder.
const std::string kProgress = "unsynced progress";
fileSet forcedStart() {
  fileSet s = oldSaves();
  s["slot3.sav"] = kProgress;
  s["profiles/local-only.sav"] = kProgress + ", never pushed";
  return s;
}
void progressKept(const Computer& c) {
  const fileSet got = c.saves();
  const auto kept = Computer::filesBelow(c.backupsDir());
  for (const std::string name : {"slot3.sav", "profiles/local-only.sav"}) {
    const std::string want = forcedStart().at(name);
    bool found = valueIn(got, name) == want;
    for (const auto& [k, bytes] : kept) found = found || (k.ends_with("/" + Computer::member(name)) && bytes == want);
    std::string where;
    for (const auto& [k, bytes] : kept) where += " " + k;
    EXPECT_TRUE(found) << name << " lost; kept:" << where;
  }
}

// The switch moves every save file into its backup folder; none is lost.
std::multiset<std::pair<std::string, std::string>> contents(const Computer& c) {
  std::multiset<std::pair<std::string, std::string>> out;
  for (const std::string& dir : {c.saveDir(), c.backupsDir()}) {
    for (const auto& [rel, bytes] : Computer::filesBelow(dir)) {
      // kiv's temporary files and the kept folders' notes are no save files.
      if (!std::regex_search(rel, std::regex(R"((^|/)\.kiv-[^/]*\.tmp$|(^|/)\.kiv-kept\.json$)"))) {
        out.emplace(fs::path(rel).filename().string(), bytes);
      }
    }
  }
  return out;
}
std::multiset<std::pair<std::string, std::string>> contentsOf(const fileSet& s) {
  std::multiset<std::pair<std::string, std::string>> out;
  for (const auto& [rel, bytes] : s) out.emplace(fs::path(rel).filename().string(), bytes);
  return out;
}

const std::vector<Row> kRows = {
    {
        "Pull",
        {"saves", "pull", kGame},
        [](FaultMatrix&, Computer&) {},
        [](FaultMatrix& m, const Computer& c) { pullFaulted(m, c, oldSaves(), newSaves()); },
        [](FaultMatrix&, const Computer& c) { pullAgain(c); },
        pulled,
    },
    {
        // A sync of a computer behind the cloud save: the pull's steps.
        "Sync",
        {"saves", "sync", kGame},
        [](FaultMatrix&, Computer&) {},
        [](FaultMatrix& m, const Computer& c) { pullFaulted(m, c, oldSaves(), newSaves()); },
        [](FaultMatrix&, const Computer& c) { pullAgain(c, "sync"); },
        pulled,
    },
    {
        "ForcedPull",
        {"saves", "pull", kGame, "--force"},
        [](FaultMatrix&, Computer& c) {
          for (const auto& [name, bytes] : forcedStart()) c.write(name, bytes);
        },
        [](FaultMatrix& m, const Computer& c) {
          pullFaulted(m, c, forcedStart(), newSaves());
          progressKept(c);
        },
        [](FaultMatrix&, const Computer& c) {
          KivRun r = c.kiv({"saves", "pull", kGame, "--force"});
          EXPECT_EQ(r.status, 0) << r.err;
        },
        [](FaultMatrix& m, const Computer& c) {
          pulled(m, c);
          progressKept(c);
        },
    },
    {
        "SwitchAccount",
        {"saves", "switch-account", "--yes"},
        [](FaultMatrix&, Computer& c) {
          ASSERT_TRUE(succeeded(c.kiv({"login", "--email", "alice@example.com", "--password", "alice-password"})));
        },
        [](FaultMatrix&, const Computer& c) { EXPECT_EQ(contents(c), contentsOf(oldSaves())); },
        [](FaultMatrix&, const Computer& c) {
          KivRun r = c.kiv({"saves", "switch-account", "--yes"});
          EXPECT_EQ(r.status, 0) << r.err;
        },
        [](FaultMatrix&, const Computer& c) {
          EXPECT_EQ(c.saves(), fileSet{});
          EXPECT_EQ(contents(c), contentsOf(oldSaves()));
          EXPECT_FALSE(fs::exists(c.lockDir() + "/_account.restoring"));
          EXPECT_EQ(c.kiv({"saves", "switch-account", "--yes"}).out,
                    "cloud saves on this computer already belong to this account\n");
        },
    },
};

TEST_P(FaultMatrix, KilledAtEveryCallItConverges) { matrix("kill", ""); }

// Each errno at every call of the kinds that can give it.
TEST_P(FaultMatrix, AFailedCallEndsWithOneErrorAndTheNextRunConverges) {
  const std::vector<std::pair<std::string, std::string>> errnos = {
      {"EIO", ""},
      {"ENOSPC", "write,fsync,create"},
      {"EXDEV", "rename,link"},
      {"EACCES", "create,rename,link,unlink"},
      {"EMFILE", "create"},
  };
  for (const auto& [action, kinds] : errnos) {
    matrix(action, kinds);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace kiv::e2e
