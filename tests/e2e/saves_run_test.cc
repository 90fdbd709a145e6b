// kiv saves sync and kiv saves run, and every sync while a game runs: two
// computers of one player against the local platform server, and a small
// game (kiv-test-game) that saves lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "localfs/locks.h"
#include "platform/env.h"
#include "tests/e2e/saves_computers.h"
#include "tests/support/devserver_fixture.h"

#ifndef KIV_TEST_GAME
#error "KIV_TEST_GAME must name the test game"
#endif

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;

// Compared with EXPECT_EQ against the whole error output, so this is literal text and nothing in
// it is escaped for a regex. A refused sync and a refused run must both print it byte for byte,
// even though it names the push and pull commands.
const std::string kConflictBox =
    "\n⚠  Cloud save conflict\n"
    "   Both your local save and the cloud save have changed since your last sync.\n"
    "   Pushing now would overwrite the other side's changes, so nothing was changed.\n\n"
    "   To keep your LOCAL save:  kiv saves push demo-game --force\n"
    "   To take the CLOUD save:   kiv saves pull demo-game --force\n\n"
    "error: save conflict — re-run with --force to choose a side\n";

const std::string kRunning = "error: demo-game is running; sync its saves when it has exited\n";

// The lines kiv prints for a push and a pull, as patterns.
std::string pushedLine(int files) {
  // In the raw string \n and \d stay two characters each, and std::regex reads them as a newline
  // and a digit. Only the file count is fixed; the byte count and the 12 hex digits of the hash
  // may be anything. The patterns can be joined with + to expect several lines in order.
  return "pushed " + std::to_string(files) + R"( file\(s\), \d+ bytes → cloud \(sha256=[0-9a-f]{12}\)\n)";
}
const std::string kPulledLine = R"(pulled 1 file\(s\) from cloud \(sha256=[0-9a-f]{12}\)\n)";

// The game kiv runs: the Windows stage names its own build.
std::string gameProgram() {
  // An unset or empty KIV_E2E_GAME falls back to the program named at build time.
  std::string game = platform::getEnv("KIV_E2E_GAME");
  return KivHome::kivPath(game.empty() ? KIV_TEST_GAME : game);
}

// Looks for the file before it looks at the clock, so a file that is already there counts even
// when the limit has passed. Existence is all it checks: a file left by an earlier game would end
// the wait at once.
bool waitForFile(const std::string& path, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// kiv started in the background in a process group of its own, as a
// terminal's foreground job is, with its output going to files.
class BackgroundKiv {
 public:
  // Builds the argument and environment arrays by hand for posix_spawnp. A failed start is
  // recorded as a test failure but does not throw, and leaves pid_ at 0.
  BackgroundKiv(const KivHome& home, const std::vector<std::string>& args) : dir_(home.root()) {
    std::vector<std::string> cmd = kivCommand();
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // argv and envp hold pointers into the strings of cmd and env, so both vectors must be
    // complete before this loop and stay alive and unchanged until the spawn call.
    for (auto& a : cmd) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = home.environment();
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The output names are fixed within the home and truncated at each start, so one home can
    // serve only one background kiv at a time. A later one on the same home starts with empty
    // files.
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/bg.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/bg.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own pid becomes its group id. That lets signalGroup reach kiv and
    // the game it starts without also hitting the test program.
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "start " << argv[0];
    // The pid is not defined after a failed spawn. Zero marks that there is no child to kill or
    // wait for.
    if (rc != 0) pid_ = 0;
  }
  // Cleans up when a failed ASSERT leaves a test before wait(). After wait() pid_ is 0, so a pid
  // that the system has since given to another process is never signalled.
  ~BackgroundKiv() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Needs a child that was started and not yet waited for: for kill, pid 0 means the caller's own
  // process group.
  void signal(int sig) const { ::kill(pid_, sig); }
  // A negative pid addresses the whole process group, as a terminal does on Ctrl-C.
  void signalGroup(int sig) const { ::kill(-pid_, sig); }
  // Blocks with no time limit until kiv ends, and reads the output files only after that. A death
  // by signal is turned into 128 plus its number, as shells do: SIGKILL, 9, gives 137. Call it
  // once, since it clears pid_.
  KivRun wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return {Computer::readAll(dir_ + "/bg.out"), Computer::readAll(dir_ + "/bg.err"),
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
  }

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

// Gives each test a server of its own and two computers that share nothing but that server. Tests
// change slot.sav on one computer, run kiv there, and compare its output, its local files and the
// hash of the cloud save with what they expect.
class SavesRunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Json seed = testing::demoSeed();
    // An app that declares no save paths: cloud saves are off for it.
    seed["apps"].push_back({{"slug", "no-saves"}, {"name", "No Saves"}, {"team", "studio"}, {"save_paths", Json::object()}});
    auto srv = testing::DevServer::startSeeded(seed);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use server_,
    // a_ and b_ without checking them.
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    a_ = std::make_unique<Computer>(server_->baseURL());
    b_ = std::make_unique<Computer>(server_->baseURL());
    for (Computer* c : {a_.get(), b_.get()}) std::filesystem::create_directories(c->saveDir());
  }

  testing::DevServerControl& control() { return server_->control(); }
  // A failed lookup marks the test as failed but lets it go on with an empty string. It is also
  // called before anything was pushed, so the control interface has to answer that case without an
  // error.
  std::string cloudSHA() {
    auto save = control().cloudSave(kPlayer, kGame);
    EXPECT_TRUE(save) << save.error().message();
    return save ? save->sha256 : "";
  }

  // `kiv saves run demo-game -- GAME SAVE STATUS LINES...` on c, the save
  // being slot.sav.
  static std::vector<std::string> runArgs(const Computer& c, int status, const std::vector<std::string>& lines) {
    // The order matters to callers: "--" is at index 3, where ArgumentsReachTheGameUnchanged
    // removes it. After the program come the save file, the exit status and then the lines to
    // save.
    std::vector<std::string> args = {"saves", "run", kGame, "--", gameProgram(),
                                     KivHome::kivPath(c.saveDir() + "/slot.sav"), std::to_string(status)};
    args.insert(args.end(), lines.begin(), lines.end());
    return args;
  }
  static KivRun play(const Computer& c, int status, const std::vector<std::string>& lines) {
    return c.kiv(runArgs(c, status, lines));
  }
  // The game of c, waiting for quit (or a signal) once it has made ready.
  static void waitingGame(Computer& c, const std::string& ready, const std::string& quit) {
    // Both settings stay in the computer's environment, so later games on it wait too until
    // KIV_TEST_GAME_QUIT is unset or its file exists. Call this before starting kiv, which gets a
    // copy of the environment at the start.
    c.home.set("KIV_TEST_GAME_READY", KivHome::kivPath(ready));
    c.home.set("KIV_TEST_GAME_QUIT", KivHome::kivPath(quit));
  }
  // The [] on the returned map gives an empty string when slot.sav is missing, so a missing file
  // and an empty one look the same here.
  static std::string slot(const Computer& c) { return c.saves()["slot.sav"]; }

  // Declared before the computers, so it is destroyed after them.
  std::unique_ptr<testing::DevServer> server_;
  std::unique_ptr<Computer> a_, b_;
};

// ---- saves sync ------------------------------------------------------------------

TEST_F(SavesRunE2E, SyncDoesWhatStatusRecommends) {
  // The steps build on each other and can't be reordered. A pushes a1, B pulls it and pushes a1
  // b1; A last synced at a1 and now writes a1 a2, so both sides have changed and the last step is
  // refused.
  struct Step {
    const char* what;
    Computer* on;
    const char* write;  // slot.sav before the sync, when not null
    std::string out;    // a pattern
    std::string err;
    int status;
  } steps[] = {
      {"nothing anywhere", a_.get(), nullptr, "already in sync\n", "", 0},
      {"no cloud save yet: the push", a_.get(), "a1\n", pushedLine(1), "", 0},
      {"in sync", a_.get(), nullptr, "already in sync\n", "", 0},
      {"server ahead: the pull", b_.get(), nullptr, kPulledLine, "", 0},
      {"local ahead: the push", b_.get(), "a1\nb1\n", pushedLine(1), "", 0},
      {"both changed: the push's conflict box", a_.get(), "a1\na2\n", "", kConflictBox, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.write) s.on->write("slot.sav", s.write);
    // Taken after the local write and before the sync, so any difference later comes from the sync
    // itself.
    const std::string cloud = cloudSHA();
    KivRun r = s.on->kiv({"saves", "sync", kGame});
    EXPECT_TRUE(std::regex_match(r.out, std::regex(s.out))) << r.out;
    EXPECT_EQ(r.err, s.err);
    EXPECT_EQ(r.status, s.status);
    if (s.status != 0) {
      EXPECT_EQ(cloudSHA(), cloud) << "a refused sync changed the cloud save";
    }
  }
  // After the refusal each computer still has its own version: B the one in the cloud, A its
  // unsynced one.
  EXPECT_EQ(slot(*b_), "a1\nb1\n");
  EXPECT_EQ(slot(*a_), "a1\na2\n");

  // A third computer whose files already are the cloud save: compared by
  // contents and recorded, nothing moved.
  Computer c(server_->baseURL());
  c.write("slot.sav", "a1\nb1\n");
  const std::string cloud = cloudSHA();
  KivRun r = c.kiv({"saves", "sync", kGame});
  EXPECT_EQ(r.out, "already in sync: the local saves match the cloud save\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cloudSHA(), cloud);
  // The shorter message shows that the first sync recorded its state: this time the contents need
  // not be compared.
  EXPECT_EQ(c.kiv({"saves", "sync", kGame}).out, "already in sync\n");

  r = a_->kiv({"saves", "sync", "no-saves"});
  EXPECT_EQ(r.out, "cloud saves are off for " + Computer::os() + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  for (std::vector<std::string> bad : {std::vector<std::string>{"saves", "sync"}, {"saves", "sync", "a", "b"},
                                       {"saves", "sync", "--force"}}) {
    r = a_->kiv(bad);
    EXPECT_EQ(r.err, "error: usage: kiv saves sync SLUG\n");
    EXPECT_EQ(r.status, 1);
  }
}

// ---- saves run -------------------------------------------------------------------

TEST_F(SavesRunE2E, RunsOnTwoComputersAccumulateEveryLineAndPassTheGamesStatus) {
  // From the second play on, each computer is one play behind the other, so it pulls before the
  // game and pushes after it. The statuses 3 and 42 show that a game ending with an error is still
  // followed by the push.
  struct Play {
    Computer* on;
    int status;
    const char* line;
    std::string out;  // a pattern
  } plays[] = {
      {a_.get(), 0, "a1", "already in sync\n" + pushedLine(1)},
      {b_.get(), 3, "b1", kPulledLine + pushedLine(1)},
      {a_.get(), 0, "a2", kPulledLine + pushedLine(1)},
      {b_.get(), 42, "b2", kPulledLine + pushedLine(1)},
  };
  std::string lines;
  for (const Play& p : plays) {
    SCOPED_TRACE(p.line);
    KivRun r = play(*p.on, p.status, {p.line});
    lines += std::string(p.line) + "\n";
    EXPECT_TRUE(std::regex_match(r.out, std::regex(p.out))) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, p.status);
    // The game adds to the file it finds, so the full list appears only if the pull came before
    // the game started. B's first play must give a1 and b1, not b1 alone.
    EXPECT_EQ(slot(*p.on), lines);
  }
  // Nobody typed a push or a pull, and the cloud save holds every line.
  KivRun r = a_->kiv({"saves", "sync", kGame});
  // B played last, so A is behind by b2 and a plain sync has to pull.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(kPulledLine))) << r.out;
  EXPECT_EQ(slot(*a_), "a1\nb1\na2\nb2\n");
}

TEST_F(SavesRunE2E, AConflictKeepsTheGameFromStarting) {
  ASSERT_TRUE(succeeded(play(*a_, 0, {"a1"})));
  ASSERT_TRUE(succeeded(play(*b_, 0, {"b1"})));
  a_->write("slot.sav", "a's own\n");
  // A last synced before B's line, and its file has changed too, so this push needs --force. B
  // then edits its own copy, which leaves both sides changed since B's last sync.
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame, "--force"})));
  b_->write("slot.sav", "b's own\n");
  KivRun r = play(*b_, 0, {"never"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kConflictBox);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slot(*b_), "b's own\n") << "the game ran";
}

TEST_F(SavesRunE2E, AServerOutOfReachIsAWarningAndTheNextRunPushes) {
  struct Outage {
    const char* what;
    Json fault;
    std::string reason;  // a pattern
  } outages[] = {
      {"server error", {{"status", 503}, {"code", "unavailable"}, {"message", "try later"}}, "HTTP 503 .*"},
      {"connection broken", {{"drop", true}}, ".+"},
  };
  // Each outage on the metadata route, which every sync asks first; then
  // the object storage failing the game's push.
  ASSERT_TRUE(succeeded(play(*a_, 0, {"start"})));
  std::string lines = "start\n";
  int n = 0;
  for (const Outage& o : outages) {
    SCOPED_TRACE(o.what);
    // Every metadata request of this run fails: the one before the game
    // and the one after it.
    Json fault = o.fault;
    fault["method"] = "GET";
    fault["path"] = "/v1/apps/demo-game/saves/metadata";
    // Exactly two, one for each sync of the run. With 1 the sync after the game would get through
    // and push; with 3 one fault would be left over to fail the next run.
    fault["count"] = 2;
    ASSERT_TRUE(control().injectFault(fault));
    const std::string cloud = cloudSHA();
    std::string line = "offline " + std::to_string(++n);
    KivRun r = play(*a_, 5, {line});
    lines += line + "\n";
    EXPECT_EQ(r.out, "");
    // %s is a placeholder that the next two statements replace with "before" and "after". The
    // parentheses are escaped because the result is used as a regex.
    const std::string warning = "warning: the saves of demo-game were not synced %s the game: the server can't be "
                                "reached \\(" + o.reason + "\\)\n";
    std::string before = std::regex_replace(warning, std::regex("%s"), "before");
    std::string after = std::regex_replace(warning, std::regex("%s"), "after");
    EXPECT_TRUE(std::regex_match(r.err, std::regex(before + after))) << r.err;
    EXPECT_EQ(r.status, 5) << "the game's status, the syncs being skipped";
    EXPECT_EQ(slot(*a_), lines);
    EXPECT_EQ(cloudSHA(), cloud);

    // The server is back: the next run finds the local files ahead.
    line = "online " + std::to_string(n);
    r = play(*a_, 0, {line});
    lines += line + "\n";
    // Two pushes are expected: the first sends the line saved during the outage, the second the
    // line this game has just added.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(pushedLine(1) + pushedLine(1)))) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Only the upload fails. The sync before the game has nothing to send, so it reports as usual
  // and the fault waits for the push after the game. The plain sync further down must succeed, so
  // by then the fault has to be used up.
  ASSERT_TRUE(
      control().injectFault({{"method", "PUT"}, {"path", "/saves/*"}, {"status", 502}, {"code", "bad_gateway"}}));
  KivRun r = play(*a_, 0, {"storage down"});
  lines += "storage down\n";
  EXPECT_EQ(r.out, "already in sync\n");
  EXPECT_TRUE(std::regex_match(r.err, std::regex("warning: the saves of demo-game were not synced after the game: the "
                                                 "server can't be reached \\(PUT to S3 failed: HTTP 502 .*\\)\n")))
      << r.err;
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "sync", kGame})));
  // B has not synced until now, so its pull shows that every line, including those saved during
  // outages, reached the cloud.
  ASSERT_TRUE(succeeded(b_->kiv({"saves", "pull", kGame})));
  EXPECT_EQ(slot(*b_), lines);
}

TEST_F(SavesRunE2E, ArgumentsReachTheGameUnchanged) {
  // The launch option's %command% may hold anything a path or a flag does.
  std::vector<std::string> lines = {
      "two words", "say \"hi\"", "trailing\\", "folder with space\\", "a\\\"b", "\\\\\"x y", "", "%command%",
      "-windowed=\"1\" & echo",
  };
  // The test game's narrow argv on Windows is in the ANSI code page, so
  // only a game of the Linux build can show UTF-8 arriving whole.
  if (!kivIsWindows()) lines.push_back("caf\xc3\xa9 \xe2\x86\x92");
  KivRun r = play(*a_, 0, lines);
  EXPECT_EQ(r.status, 0) << r.err;
  // The game writes one line per argument, so the empty argument must show up as an empty line,
  // and a split or joined argument would change the number of lines.
  std::string want;
  for (const std::string& l : lines) want += l + "\n";
  EXPECT_EQ(slot(*a_), want);
  // Without "--" too.
  std::vector<std::string> args = runArgs(*a_, 0, {"-x", "--"});
  // Removes kiv's own "--" and leaves the one among the game's arguments. Both -x and that later
  // "--" must reach the game instead of being read by kiv.
  args.erase(args.begin() + 3);
  r = a_->kiv(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slot(*a_), want + "-x\n--\n");
}

TEST_F(SavesRunE2E, ACommandThatCanNotStartEndsWith127Or126AndNoSyncAfter) {
  ASSERT_TRUE(succeeded(play(*a_, 0, {"a1"})));
  const std::string notAProgram = a_->home.root() + "/notes.txt";
  std::ofstream(notAProgram) << "not a program\n";
  // The file exists but has no execute permission, which sets it apart from the two missing
  // commands: 126 for found but not runnable, 127 for not found, as in shells.
  std::filesystem::permissions(notAProgram, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::string command;
    int status;
  } cases[] = {
      {"kiv-no-such-game", 127},
      {KivHome::kivPath(a_->home.root() + "/missing/game"), 127},
      {KivHome::kivPath(notAProgram), 126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Clears the request log so that the count below covers this run alone. One metadata request
    // is the sync before the game; a second would mean a sync after it.
    ASSERT_TRUE(control().resetRequests());
    KivRun r = a_->kiv({"saves", "run", kGame, "--", c.command, "x"});
    EXPECT_EQ(r.out, "already in sync\n");
    EXPECT_EQ(requestsTo(control(), "GET", "/v1/apps/demo-game/saves/metadata"), 1) << "a sync after a game that never ran";
    EXPECT_TRUE(r.err.starts_with("error: start " + c.command + ": ")) << r.err;
    // One newline means the start error is the only line, with no sync warning or usage text after
    // it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.status, c.status);
  }
  for (std::vector<std::string> bad : {std::vector<std::string>{"saves", "run"}, {"saves", "run", kGame},
                                       {"saves", "run", kGame, "--"}, {"saves", "run", "--", "game"}}) {
    KivRun r = a_->kiv(bad);
    EXPECT_EQ(r.err, "error: usage: kiv saves run SLUG [--] COMMAND [ARGS...]\n");
    EXPECT_EQ(r.status, 1);
  }
}

// ---- while the game runs ----------------------------------------------------------

TEST_F(SavesRunE2E, EverySyncAndTheSwitchRefuseAtOnceWhileTheGameRuns) {
  ASSERT_TRUE(succeeded(play(*a_, 0, {"a1"})));
  ASSERT_TRUE(succeeded(play(*b_, 0, {"b1"})));
  ASSERT_TRUE(succeeded(play(*a_, 0, {"a2"})));
  // Taken while B is one play behind. B's background run only pulls before its game, so the hash
  // must stay the same until that game ends.
  const std::string sha = cloudSHA();
  const std::string ready = b_->home.root() + "/ready", quit = b_->home.root() + "/quit";
  waitingGame(*b_, ready, quit);
  BackgroundKiv game(b_->home, runArgs(*b_, 0, {"b2"}));
  // Once the game has made this file, kiv has finished the sync before it and is waiting for the
  // game, so the commands below meet a running game and not a sync.
  ASSERT_TRUE(waitForFile(ready)) << "the game never started";
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"saves", "sync", kGame}, kRunning},
      {{"saves", "push", kGame}, kRunning},
      {{"saves", "push", kGame, "--force"}, kRunning},
      {{"saves", "pull", kGame}, kRunning},
      {{"saves", "pull", kGame, "--force"}, kRunning},
      {runArgs(*b_, 0, {"second copy"}), kRunning},
      {{"saves", "switch-account", "--yes"},
       "error: another sync or game of demo-game is running; try again when it finishes\n"},
  };
  // B's game starts on the cloud save that A left.
  const std::string playing = "a1\nb1\na2\n";
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.args[1]);
    // The switch is tried with another account logged in, so the login changes just before it.
    // This row comes last so that the others run under the first login.
    if (c.args[1] == "switch-account") {
      ASSERT_TRUE(succeeded(b_->kiv({"login", "--email", "alice@example.com", "--password", "alice-password"})));
    }
    const auto before = std::chrono::steady_clock::now();
    KivRun r = b_->kiv(c.args);
    // The limit tells a refusal from a wait: the game does not end until quit is written, so a
    // command waiting for it would run past this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s) << "it waited";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slot(*b_), playing);
    EXPECT_EQ(cloudSHA(), sha);
    EXPECT_FALSE(std::filesystem::exists(b_->journalPath()));
  }
  // Logs in again before quit is written, because the sync after the game runs as soon as the game
  // ends.
  ASSERT_TRUE(succeeded(b_->kiv({"login", "--email", "bob@example.com", "--password", "bob-password"})));
  std::ofstream(quit) << "quit\n";
  KivRun r = game.wait();
  EXPECT_TRUE(std::regex_match(r.out, std::regex(kPulledLine + pushedLine(1)))) << r.out;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slot(*b_), "a1\nb1\na2\nb2\n");
}

TEST_F(SavesRunE2E, SignalsReachTheGameAndTheSyncAfterFollows) {
  if (kivIsWindows()) GTEST_SKIP() << "POSIX signals do not reach a program under Wine";
  struct Case {
    const char* what;
    int sig;
    bool group;  // the terminal's way: to kiv and the game at once
  } cases[] = {
      {"SIGTERM to kiv", SIGTERM, false},
      {"SIGHUP to kiv", SIGHUP, false},
      {"Ctrl-C in the terminal", SIGINT, true},
  };
  a_->home.set("KIV_TEST_GAME_SIGNALS", std::to_string(SIGHUP) + "," + std::to_string(SIGINT) + "," +
                                           std::to_string(SIGTERM));
  std::string lines;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each case. With a shared one, waitForFile would find the file of the previous
    // game and the signal could be sent before this game is ready.
    const std::string ready = a_->home.root() + "/ready" + std::to_string(++n);
    // Nothing creates this quit file, so only the signal can end the game.
    waitingGame(*a_, ready, a_->home.root() + "/never");
    BackgroundKiv game(a_->home, runArgs(*a_, 4, {c.what}));
    ASSERT_TRUE(waitForFile(ready)) << "the game never started";
    if (c.group) {
      game.signalGroup(c.sig);
    } else {
      game.signal(c.sig);
    }
    KivRun r = game.wait();
    // The game logs each signal it gets, so SIGTERM adds "signal 15" once. In the group case the
    // game already has the signal from the terminal's side, and a second copy passed on by kiv
    // would add another line.
    lines += std::string(c.what) + "\nsignal " + std::to_string(c.sig) + "\n";
    EXPECT_EQ(slot(*a_), lines) << "the game got the signal once, and saved";
    EXPECT_TRUE(std::regex_match(r.out, std::regex("(already in sync\n)?" + pushedLine(1)))) << r.out;
    EXPECT_EQ(r.err, "");
    // The game's own status comes back, not 128 plus the signal number.
    EXPECT_EQ(r.status, 4);
  }
}

TEST_F(SavesRunE2E, AKillOfKivDuringTheGameIsFollowedByAPushOnTheNextRun) {
  if (kivIsWindows()) GTEST_SKIP() << "a kill of the process under Wine is not a kill of kiv.exe alone";
  ASSERT_TRUE(succeeded(play(*a_, 0, {"a1"})));
  const std::string sha = cloudSHA();
  const std::string ready = a_->home.root() + "/ready", quit = a_->home.root() + "/quit";
  waitingGame(*a_, ready, quit);
  BackgroundKiv game(a_->home, runArgs(*a_, 0, {"a2"}));
  ASSERT_TRUE(waitForFile(ready)) << "the game never started";
  game.signal(SIGKILL);
  EXPECT_EQ(game.wait().status, 128 + SIGKILL);
  // The lock went with kiv; the game plays on and saves when it quits.
  auto lock = localfs::tryLockFileIn(a_->lockDir(), "demo-game.running");
  ASSERT_TRUE(lock && *lock) << "the game holds kiv's lock";
  lock->release();
  std::ofstream(quit) << "quit\n";
  // The game is not a child of the test and its parent is gone, so it can't be waited for. Its
  // save is polled instead, for up to 30 seconds.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (slot(*a_) != "a1\na2\n" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(slot(*a_), "a1\na2\n");
  // No kiv was left to sync after the game, so a2 is only on this computer.
  EXPECT_EQ(cloudSHA(), sha);

  // Without this the next game would still be set to wait for a quit file.
  a_->home.unset("KIV_TEST_GAME_QUIT");
  KivRun r = play(*a_, 0, {"a3"});
  // The first push is a2, left behind by the killed run; the second is a3 from this game.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(pushedLine(1) + pushedLine(1)))) << r.out;
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(succeeded(b_->kiv({"saves", "pull", kGame})));
  EXPECT_EQ(slot(*b_), "a1\na2\na3\n");
}

}  // namespace
}  // namespace kiv::e2e
