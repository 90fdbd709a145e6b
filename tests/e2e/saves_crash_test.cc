// kiv saves pull and push killed at every step: a tracer kills kiv just
// before its Nth rename, link or unlink, for every N that an uninterrupted
// run reaches, each time from a fresh copy of the computer's folders (and
// of the cloud save, for a push); then after bounded random delays. After
// every kill: each save file holds its old or its new bytes whole, no
// baseline is recorded that the server did not accept, and the next run of
// the same command (with --force where the journal asks for it) ends in
// sync.
//
// Linux only: the tracer is strace's syscall fault injection. The Windows
// stage skips these tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <set>

#include "base/json.h"
#include "localfs/testing/kill_steps.h"
#include "platform/clock.h"
#include "tests/e2e/pull_invariants.h"
#include "tests/e2e/saves_computers.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

// The steps at which a kill is tried: every call that changes a folder.
const std::vector<std::string> kSteps = {"rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat"};

class SavesCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kivIsWindows()) GTEST_SKIP() << "the crash tests trace the Linux build with strace";
    if (!platform::findExecutable("strace")) GTEST_SKIP() << "strace is not installed (scripts/setup.sh adds it)";
    auto srv = testing::DevServer::start();
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    auto seeded = server_->control().seed(testing::demoSeed());
    ASSERT_TRUE(seeded) << seeded.error().message();
    a_ = std::make_unique<Computer>(server_->baseURL());
    b_ = std::make_unique<Computer>(server_->baseURL());
  }

  testing::CloudSaveInfo cloud() {
    auto save = server_->control().cloudSave(kPlayer, kGame);
    EXPECT_TRUE(save) << save.error().message();
    return save ? *save : testing::CloudSaveInfo{};
  }

  // The computer's folders, kept aside and put back before every run.
  static void keep(const Computer& c, const std::string& to) {
    fs::remove_all(to);
    fs::copy(c.home.root(), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  static void putBack(const std::string& from, const Computer& c) {
    fs::remove_all(c.home.root());
    fs::copy(from, c.home.root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // strace with opts, the start of a command.
  static std::vector<std::string> strace(const std::vector<std::string>& opts) {
    std::vector<std::string> cmd = {"strace"};
    for (std::string& o : localfs::testing::straceSanitizerOptions()) cmd.push_back(std::move(o));
    cmd.insert(cmd.end(), opts.begin(), opts.end());
    return cmd;
  }

  // How often an uninterrupted run calls each step.
  static std::map<std::string, int> countSteps(const Computer& c, const std::vector<std::string>& args,
                                               const std::string& traceFile) {
    std::string set;
    for (const auto& s : kSteps) set += (set.empty() ? "" : ",") + s;
    KivRun r = c.home.runUnder(strace({"-f", "-qq", "-o", traceFile, "-e", "trace=" + set}), args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> counts;
    std::regex call(R"(^\d+ +(\w+)\()");
    std::ifstream in(traceFile);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, call)) counts[m[1]]++;
    }
    return counts;
  }

  // Which rename of its thread an uninterrupted run renames over target
  // with (strace's when= counts per thread), or 0.
  static int nthRenameTo(const Computer& c, const std::vector<std::string>& args, const std::string& target,
                         const std::string& traceFile) {
    KivRun r = c.home.runUnder(strace({"-f", "-qq", "-o", traceFile, "-e", "trace=rename,renameat,renameat2"}), args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> perThread;
    std::regex call(R"(^(\d+) +rename)");
    std::ifstream in(traceFile);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, call)) continue;
      int n = ++perThread[m[1]];
      if (line.find(", \"" + target + "\"") != std::string::npos) return n;
    }
    return 0;
  }

  // Runs kiv and kills it just before its nth call of step.
  static KivRun killAt(const Computer& c, const std::string& step, int n, const std::vector<std::string>& args) {
    return c.home.runUnder(
        strace({"-f", "-qq", "-o", "/dev/null", "-e", "inject=" + step + ":signal=KILL:when=" + std::to_string(n)}),
        args);
  }

  // A folder for copies, removed with the test.
  std::string scratch(const std::string& name) {
    if (scratch_.empty()) {
      auto dir = platform::makeTempDir("", "kiv-crash-");
      EXPECT_TRUE(dir) << dir.error().message();
      scratch_ = dir ? *dir : "/tmp";
    }
    return scratch_ + "/" + name;
  }
  void crashPush(const Computer& c, const std::vector<std::string>& args,
                 const std::optional<testing::CloudSaveInfo>& before);

  void TearDown() override {
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  std::unique_ptr<testing::DevServer> server_;
  std::unique_ptr<Computer> a_, b_;
  std::string scratch_;
};

// Runs args (a pull or a sync; then pull --force when the journal asks for
// it) and expects the computer in sync with the cloud save afterwards.
void convergePull(const Computer& c, const fileSet& now,
                  const std::vector<std::string>& args = {"saves", "pull", kGame}) {
  KivRun r = c.kiv(args);
  // The journal asks for --force: the pull refused to overwrite files that a
  // broken restore left half new, or everything is in sync but the journal.
  if (r.status != 0 || r.out.find("run `kiv saves pull demo-game --force` to retry it") != std::string::npos) {
    EXPECT_TRUE(fs::exists(c.journalPath())) << "a refused pull without a journal: " << r.err;
    r = c.kiv({"saves", "pull", kGame, "--force"});
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(c.saves(), now);
  EXPECT_FALSE(fs::exists(c.journalPath()));
  EXPECT_EQ(c.kiv({"saves", "pull", kGame}).out, "already in sync\n");
}

// B synced the old save; A pushed a new one that changes a file, keeps
// one and adds one in a new folder.
class PullCrash : public SavesCrash {
 protected:
  void SetUp() override {
    SavesCrash::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    a_->write("slot1.sav", "one, old");
    a_->write("slot2.sav", "two");
    ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
    oldSHA_ = cloud().sha256;
    ASSERT_TRUE(succeeded(b_->kiv({"saves", "pull", kGame})));
    old_ = b_->saves();
    a_->write("slot1.sav", "one, new and longer");
    a_->write("deep/er/slot3.sav", "three");
    a_->write("deep/er/slot4.sav", std::string(40000, '4'));  // new and large: a copy without a name
    ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
    newSHA_ = cloud().sha256;
    now_ = a_->saves();
  }
  // Kills args at each of its counted steps in turn, each time from the
  // computer as kept; each killed pull leaves every file old or new, and
  // converges.
  void killAtEveryStep(const std::map<std::string, int>& counts, const std::string& kept,
                       const std::vector<std::string>& args) {
    for (auto& [step, n] : counts) {
      for (int i = 1; i <= n; i++) {
        SCOPED_TRACE(step + " #" + std::to_string(i));
        putBack(kept, *b_);
        KivRun r = killAt(*b_, step, i, args);
        EXPECT_NE(r.status, 0) << "not killed: " << r.out;
        checkKilledPull(*b_, old_, now_, oldSHA_, newSHA_);
        convergePull(*b_, now_, args);
      }
    }
  }
  std::string oldSHA_, newSHA_;
  fileSet old_, now_;
};

TEST_F(PullCrash, KilledAtEveryStepAPullConverges) {
  const std::string kept = scratch("b");
  keep(*b_, kept);
  // A sync of a computer behind the cloud save pulls, through the same
  // steps; each run converges with its own command.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"saves", "pull", kGame},
                                               std::vector<std::string>{"saves", "sync", kGame}}) {
    SCOPED_TRACE(args[1]);
    putBack(kept, *b_);
    auto counts = countSteps(*b_, args, kept + ".trace");
    int total = 0;
    for (auto& [step, n] : counts) total += n;
    ASSERT_GT(total, 4) << "the pull made too few steps to be traced";
    killAtEveryStep(counts, kept, args);
    // Bounded random delays, as a second net.
    std::mt19937 rng(14);
    for (int i = 0; i < 12; i++) {
      putBack(kept, *b_);
      std::string delay = std::to_string(std::uniform_int_distribution<int>(1, 120)(rng) / 1000.0);
      SCOPED_TRACE("killed after " + delay + " s");
      b_->home.runUnder({"timeout", "-s", "KILL", delay}, args);
      checkKilledPull(*b_, old_, now_, oldSHA_, newSHA_);
      convergePull(*b_, now_, args);
    }
  }
}

// A save that expands past what a restore keeps in memory: the members
// after that are read again from the archive while the copies are
// written. Killed at every step, the pull still leaves each file old or
// new and whole, and converges.
TEST_F(PullCrash, KilledAtEveryStepAPullOfALargeSaveConverges) {
  std::string big(40 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 131) >> 9);
  a_->write("big1.sav", big);
  a_->write("big2.sav", big.substr(0, 30 << 20));
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  newSHA_ = cloud().sha256;
  now_ = a_->saves();
  const std::string kept = scratch("b");
  keep(*b_, kept);
  const std::vector<std::string> args = {"saves", "pull", kGame};
  auto counts = countSteps(*b_, args, kept + ".trace");
  ASSERT_GT(counts["linkat"], 1) << "the large files were not copied without a name";
  killAtEveryStep(counts, kept, args);
}

TEST_F(PullCrash, KilledAtEveryStepAForcedPullKeepsTheLocalProgress) {
  b_->write("slot2.sav", "two, unsynced progress");
  old_ = b_->saves();
  const std::string kept = scratch("b");
  keep(*b_, kept);
  auto counts = countSteps(*b_, {"saves", "pull", kGame, "--force"}, kept + ".trace");
  // The progress in slot2.sav is either still in place or in a kept copy.
  auto progressKept = [&] {
    if (valueIn(b_->saves(), "slot2.sav") == "two, unsynced progress") return true;
    for (auto& [name, bytes] : Computer::filesBelow(b_->backupsDir())) {
      if (name.ends_with("/" + Computer::member("slot2.sav")) && bytes == "two, unsynced progress") return true;
    }
    return false;
  };
  now_["slot2.sav"] = "two";
  for (auto& [step, n] : counts) {
    for (int i = 1; i <= n; i++) {
      SCOPED_TRACE(step + " #" + std::to_string(i));
      putBack(kept, *b_);
      KivRun r = killAt(*b_, step, i, {"saves", "pull", kGame, "--force"});
      EXPECT_NE(r.status, 0) << "not killed: " << r.out;
      checkKilledPull(*b_, old_, now_, oldSHA_, newSHA_);
      EXPECT_TRUE(progressKept());
      KivRun again = b_->kiv({"saves", "pull", kGame, "--force"});
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(b_->saves(), now_);
      EXPECT_TRUE(progressKept());
      EXPECT_EQ(b_->kiv({"saves", "pull", kGame}).out, "already in sync\n");
    }
  }
}

// Kills `kiv saves ARGS` (a push) on c at every step and after random
// delays, with c's folders and the cloud save put back before each run
// (before: the cloud save as it was, or none). A push never changes a save
// file, records a baseline only for a save the server holds, and the same
// command run again ends in sync.
void SavesCrash::crashPush(const Computer& c, const std::vector<std::string>& args,
                           const std::optional<testing::CloudSaveInfo>& before) {
  const fileSet local = c.saves();
  const std::string kept = scratch("push");
  keep(c, kept);
  auto resetCloud = [&] {
    auto r = before ? server_->control().setCloudSave(kPlayer, kGame, before->bytes)
                    : server_->control().deleteCloudSave(kPlayer, kGame);
    ASSERT_TRUE(r) << r.error().message();
  };
  auto counts = countSteps(c, args, kept + ".trace");
  int total = 0;
  for (auto& [step, n] : counts) total += n;
  ASSERT_GE(total, 2) << "the push made too few steps to be traced";
  const std::string newSHA = cloud().sha256;
  const std::string oldSHA = before ? before->sha256 : "";
  ASSERT_NE(newSHA, oldSHA);
  auto check = [&] {
    EXPECT_EQ(c.saves(), local) << "a push changed a save file";
    const std::string base = baselineSHA(c);
    const std::string now = cloud().sha256;
    EXPECT_TRUE(base == oldSHA || (base == newSHA && now == newSHA))
        << "baseline " << base << " while the cloud save is " << now;
    KivRun r = c.kiv(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // (A sync finds the same files by its own words.)
    EXPECT_TRUE(r.out.starts_with("pushed " + std::to_string(local.size()) + " file(s), ") ||
                r.out == "nothing to push: the cloud save already holds these files\n" ||
                r.out == "nothing to push: local saves unchanged since the last sync\n" ||
                r.out == "already in sync\n" || r.out == "already in sync: the local saves match the cloud save\n")
        << r.out;
    EXPECT_EQ(cloud().sha256, newSHA) << "the same files pack to the same archive";
    EXPECT_FALSE(fs::exists(c.journalPath()));
    EXPECT_EQ(c.kiv({"saves", "push", kGame}).out, "nothing to push: local saves unchanged since the last sync\n");
  };
  for (auto& [step, n] : counts) {
    for (int i = 1; i <= n; i++) {
      SCOPED_TRACE(step + " #" + std::to_string(i));
      putBack(kept, c);
      resetCloud();
      KivRun r = killAt(c, step, i, args);
      EXPECT_NE(r.status, 0) << "not killed: " << r.out;
      check();
    }
  }
  std::mt19937 rng(6);
  for (int i = 0; i < 8; i++) {
    putBack(kept, c);
    resetCloud();
    std::string delay = std::to_string(std::uniform_int_distribution<int>(1, 120)(rng) / 1000.0);
    SCOPED_TRACE("killed after " + delay + " s");
    c.home.runUnder({"timeout", "-s", "KILL", delay}, args);
    check();
  }
}

TEST_F(SavesCrash, KilledAtEveryStepAFirstPushConverges) {
  // A computer that never synced: the push claims it in the account ledger
  // and records the first baseline.
  a_->write("slot1.sav", "one");
  a_->write("more/slot2.sav", "two");
  crashPush(*a_, {"saves", "push", kGame}, std::nullopt);
}

TEST_F(SavesCrash, KilledAtEveryStepAFirstSyncPushesAndConverges) {
  // The same first push, decided by a sync.
  a_->write("slot1.sav", "one");
  a_->write("more/slot2.sav", "two");
  crashPush(*a_, {"saves", "sync", kGame}, std::nullopt);
}

TEST_F(SavesCrash, KilledAtEveryStepAForcedPushOverAnUnfinishedRestoreConverges) {
  a_->write("slot1.sav", "one, old");
  a_->write("slot2.sav", "two");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  const testing::CloudSaveInfo before = cloud();
  a_->write("slot1.sav", "one, new");
  a_->write("more/slot3.sav", "three");
  std::ofstream(a_->journalPath()) << R"({"cloud_sha":")" << before.sha256 << R"(","started_at":"2026-01-01T00:00:00Z"})";
  crashPush(*a_, {"saves", "push", kGame, "--force"}, before);
}

// What a killed pull leaves behind (copies beside the files it was about to
// replace) and the staging folders that earlier versions left are gone
// after the next pull or switch; names that merely look like kiv's stay.
TEST_F(PullCrash, TheNextSyncRemovesKivsOwnLeftoversOnly) {
  const std::vector<std::string> lookAlikes = {".kiv-0123.tmp", ".kiv-12a.tmp", ".kiv-99999999999.tmp",
                                               ".kiv-+5.tmp",   ".kiv--1.tmp",  ".kiv-4294967296.tmp"};
  const std::regex ownTemp(R"((^|/)\.kiv-(0|[1-9]\d{0,9})\.tmp$)");
  const std::string tmp = b_->home.root() + "/tmp";
  b_->home.set("TMPDIR", tmp);
  // Staging folders: of a process that is gone, of one that runs (this
  // test), and of an older shape without an owner.
  const std::string gone = tmp + "/kiv-saves-999999999-Ab12Cd";
  const std::string running = tmp + "/kiv-saves-" + std::to_string(platform::currentProcessID()) + "-Xy34Zw";
  const std::string ownerless = tmp + "/kiv-saves-Qw56Er";
  for (const std::string& d : {gone, running, ownerless}) fs::create_directories(d);
  std::ofstream(gone + "/m-1") << "staged bytes";
  for (const std::string& n : lookAlikes) b_->write("deep/" + n, "not kiv's");

  struct nextCase {
    std::string name;
    std::function<KivRun()> run;
  };
  const std::vector<nextCase> cases = {
      {"the next pull", [&] { return b_->kiv({"saves", "pull", kGame, "--force"}); }},
      {"a switch to another account",
       [&] {
         EXPECT_TRUE(succeeded(b_->kiv({"login", "--email", "alice@example.com", "--password", "alice-password"})));
         return b_->kiv({"saves", "switch-account", "--yes"});
       }},
  };
  const std::string kept = scratch("b");
  keep(*b_, kept);
  auto ownTemps = [&] {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : Computer::filesBelow(b_->saveDir())) {
      bool lookAlike = std::find(lookAlikes.begin(), lookAlikes.end(), fs::path(name).filename()) != lookAlikes.end();
      if (std::regex_search(name, ownTemp) && !lookAlike) names.push_back(name);
    }
    return names;
  };
  auto stagingDirs = [&] {
    std::set<std::string> dirs;
    for (const auto& e : fs::directory_iterator(tmp)) {
      if (e.path().filename().string().starts_with("kiv-saves-")) dirs.insert(e.path().string());
    }
    return dirs;
  };
  for (const nextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Killed at its renames in turn until a kill leaves copies beside the
    // save files (the journal's rename comes first). The killed pull has
    // removed the folder of the process that was gone already, and made
    // none of its own.
    bool left = false;
    for (int n = 1; n < 40 && !left; n++) {
      putBack(kept, *b_);
      KivRun r = killAt(*b_, "rename", n, {"saves", "pull", kGame});
      ASSERT_EQ(r.status, 128 + 9) << "never killed with copies left: " << r.err;
      std::set<std::string> dirs = stagingDirs();
      left = !ownTemps().empty() && dirs == std::set<std::string>{running, ownerless};
    }
    ASSERT_TRUE(left);
    KivRun r = c.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ownTemps(), std::vector<std::string>{});
    EXPECT_EQ(stagingDirs(), (std::set<std::string>{running, ownerless}));
    for (const std::string& n : lookAlikes) {
      EXPECT_EQ(Computer::readAll(b_->saveDir() + "/deep/" + n), "not kiv's") << n;
    }
    fs::create_directories(gone);
  }
}

// Half a success: the server accepted a push, or the state's rename took
// effect, and then a write of the sync state failed. strace fails exactly
// the calls on the state file (or the flush of its folder).
TEST_F(SavesCrash, AFailureAfterTheWorkTookEffectSaysWhatHappened) {
  a_->write("slot1.sav", "one");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  ASSERT_TRUE(succeeded(b_->kiv({"saves", "pull", kGame})));

  const std::string notDurable =
      R"(warning: the sync state was recorded, but it may not survive a power cut: .*input/output error\n)";
  struct halfCase {
    std::string name;
    Computer* c;
    std::string command;
    bool folder;  // the flush of the state's folder fails, else its rename
    int status;
    std::string err;  // a regular expression
    std::string next;  // what the same command prints next
  };
  const std::vector<halfCase> cases = {
      {"the uploaded save's baseline can't be written", a_.get(), "push", false, 1,
       R"(note: the cloud save was updated \(sha256=[0-9a-f]{12}\); the next push recognises it\n)"
       R"(error: rename .*: input/output error\n)",
       "nothing to push: the cloud save already holds these files\n"},
      {"the pushed baseline's folder can't be flushed", a_.get(), "push", true, 0, notDurable,
       "nothing to push: local saves unchanged since the last sync\n"},
      {"the pulled baseline's folder can't be flushed", b_.get(), "pull", true, 0, notDurable,
       "already in sync\n"},
  };
  int round = 0;
  for (const halfCase& h : cases) {
    SCOPED_TRACE(h.name);
    a_->write("slot1.sav", "one, round " + std::to_string(++round));
    if (h.command == "pull") {
      ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
    }
    const testing::CloudSaveInfo before = cloud();
    const std::string stateFile = h.c->stateFile();
    ASSERT_NE(stateFile, "");
    // strace's path filter matches a folder's flush, but not the target of a
    // rename: that one is found by its place among the thread's renames.
    std::vector<std::string> fault = {"-P", fs::path(stateFile).parent_path().string(), "-e",
                                      "inject=fsync:error=EIO"};
    if (!h.folder) {
      const std::string kept = scratch("half");
      keep(*h.c, kept);
      int n = nthRenameTo(*h.c, {"saves", h.command, kGame}, stateFile, kept + ".trace");
      ASSERT_GT(n, 0) << "no rename of the state file";
      putBack(kept, *h.c);
      ASSERT_TRUE(server_->control().setCloudSave(kPlayer, kGame, before.bytes));
      fault = {"-e", sprintf("inject=rename,renameat,renameat2:error=EIO:when=%d", n)};
    }
    std::vector<std::string> opts = {"-f", "-qq", "-o", "/dev/null"};
    opts.insert(opts.end(), fault.begin(), fault.end());
    KivRun r = h.c->home.runUnder(strace(opts), {"saves", h.command, kGame});
    EXPECT_EQ(r.status, h.status) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(h.err))) << r.err;
    EXPECT_EQ(cloud().sha256 != before.sha256, h.command == "push");
    KivRun again = h.c->kiv({"saves", h.command, kGame});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, h.next);
    if (h.command == "push") {
      ASSERT_TRUE(succeeded(b_->kiv({"saves", "pull", kGame})));
    }
  }
}

}  // namespace
}  // namespace kiv::e2e
