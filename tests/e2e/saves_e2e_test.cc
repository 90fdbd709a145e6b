// kiv saves push and pull between two computers of one player against the
// local platform server: what each prints, what it leaves on disk, and
// which requests it makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/json.h"
#include "saves/archive/tar_fixture.h"
#include "tests/e2e/saves_computers.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {
namespace {

// The text holds a single placeholder, and it sits before "ing", so "Push" gives "Pushing" and
// "Pull" gives "Pulling". Tests compare it with the whole of standard error, so nothing else may
// be printed there.
const std::string kConflictBox =
    "\n⚠  Cloud save conflict\n"
    "   Both your local save and the cloud save have changed since your last sync.\n"
    "   %sing now would overwrite the other side's changes, so nothing was changed.\n\n"
    "   To keep your LOCAL save:  kiv saves push demo-game --force\n"
    "   To take the CLOUD save:   kiv saves pull demo-game --force\n\n"
    "error: save conflict — re-run with --force to choose a side\n";

// Fills the placeholder by plain text replacement in a copy, leaving the constant reusable. The
// placeholder must stay in the text: without it find returns npos and replace throws
// std::out_of_range.
std::string conflictBox(const std::string& verb) {
  std::string box = kConflictBox;
  return box.replace(box.find("%s"), 2, verb);
}

// Gives each test its own server and two computers that have not synced yet, so no cloud save or
// request carries over between tests. The server is declared before the computers, hence destroyed
// after them.
class SavesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // An app whose save folder is kiv's own configuration folder: nothing
    // of kiv's may be restored through it.
    auto srv = testing::DevServer::startSeeded(
        testing::demoSeedWithApp("vault-game", "Vault Game", "{APPDATA}/kiv/**", "{XDG_CONFIG_HOME}/kiv/**"));
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on to use a null
    // server or computer.
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    a_ = std::make_unique<Computer>(server_->baseURL());
    b_ = std::make_unique<Computer>(server_->baseURL());
  }

  testing::DevServerControl& control() { return server_->control(); }

  // Asks the server itself, so that what kiv prints is checked against an independent source. A
  // function that returns a value can't use ASSERT, so a failed lookup is recorded as a failure
  // and yields an empty string.
  std::string cloudSHA() {
    auto save = control().cloudSave(kPlayer, kGame);
    EXPECT_TRUE(save) << save.error().message();
    return save ? save->sha256 : "";
  }
  // Replaces the cloud save behind both computers' backs, with bytes that kiv need not have
  // packed. A failed ASSERT leaves only this helper; the calling test is marked failed but runs
  // on.
  void setCloud(const std::string& bytes) {
    auto r = control().setCloudSave(kPlayer, kGame, bytes);
    ASSERT_TRUE(r) << r.error().message();
  }

  void resetRequests() { ASSERT_TRUE(control().resetRequests()); }
  // The requests since the last reset with this method and a path matching re.
  int requestsTo(const std::string& method, const std::string& re) { return e2e::requestsTo(control(), method, re); }

  static void expectPushed(const KivRun& r, int files, const std::string& sha) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::smatch m;
    // regex_match must cover the whole output, so an extra line fails too. The byte count may be
    // any number, because it depends on how the archive is packed. ASSERT returns before the
    // groups are read from a match that failed.
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex(R"(pushed (\d+) file\(s\), \d+ bytes → cloud \(sha256=([0-9a-f]{12})\)\n)")))
        << r.out;
    EXPECT_EQ(m[1], std::to_string(files));
    EXPECT_EQ(m[2], sha.substr(0, 12));
  }
  static std::string pulled(int files, const std::string& sha) {
    return "pulled " + std::to_string(files) + " file(s) from cloud (sha256=" + sha.substr(0, 12) + ")\n";
  }

  std::unique_ptr<testing::DevServer> server_;
  std::unique_ptr<Computer> a_, b_;
};

TEST_F(SavesE2E, PushOnOneComputerPullOnTheOther) {
  a_->write("slot1.sav", "level 3");
  a_->write("profiles/p1.sav", "coins 12");
  KivRun r = a_->kiv({"saves", "push", kGame});
  expectPushed(r, 2, cloudSHA());
  const std::string sha = cloudSHA();

  // Nothing changed since the first push, so this one must stop early and still count as success,
  // with exit status 0.
  r = a_->kiv({"saves", "push", kGame});
  EXPECT_EQ(r.out, "nothing to push: local saves unchanged since the last sync\n");
  EXPECT_EQ(r.status, 0) << r.err;

  r = b_->kiv({"saves", "pull", kGame});
  EXPECT_EQ(r.out, pulled(2, sha));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(b_->saves(), a_->saves());
  EXPECT_FALSE(std::filesystem::exists(b_->journalPath()));

  // In sync on both sides: nothing is downloaded.
  resetRequests();
  // The two computers reached the same baseline by different ways, B by pulling and A by pushing.
  // Both must recognise it.
  for (Computer* c : {b_.get(), a_.get()}) {
    r = c->kiv({"saves", "pull", kGame});
    EXPECT_EQ(r.out, "already in sync\n");
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(requestsTo("GET", ".*/saves/download"), 0);
}

// However few files the system lets kiv have open at once, a pull restores
// every save and leaves nothing of its own beside them: past what the limit
// allows, the copies written without a name give way to temporary files.
TEST_F(SavesE2E, FewOpenFilesAllowedStillRestoreEverySave) {
  if (kivIsWindows()) GTEST_SKIP() << "the limit of open files is set with Linux's prlimit";
  // Every other file large enough to be copied without a name.
  for (int i = 0; i < 300; i++) {
    // Even numbers give 150 files of 40000 bytes and more, odd ones small files: i = 1 gives 37
    // bytes, i = 299 gives 11063 % 5000 = 1063. Spread over three folders, the 300 files far
    // outnumber the descriptors allowed below.
    a_->write("slot" + std::to_string(i % 3) + "/save" + std::to_string(i) + ".sav",
              std::string(size_t(i % 2 ? i * 37 % 5000 : 40000 + i), char('a' + i % 26)));
  }
  KivRun r = a_->kiv({"saves", "push", kGame});
  expectPushed(r, 300, cloudSHA());
  // 160 open files: 16 copies without a name at a time.
  r = b_->home.runUnder({"prlimit", "--nofile=160:160", "--"}, {"saves", "pull", kGame});
  EXPECT_EQ(r.out, pulled(300, cloudSHA()));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The save folder is listed straight from disk, so a temporary file left beside the saves would
  // appear as an extra entry and break the equality.
  EXPECT_EQ(Computer::filesBelow(b_->saveDir()), a_->saves());
}

TEST_F(SavesE2E, BothEditedThePushIsRefusedAndTheForcedPushReusesTheUpload) {
  // Both computers first share the baseline "start"; then A moves the cloud on. B's edit below
  // therefore makes both sides differ from B's last sync, which is what counts as a conflict.
  a_->write("slot1.sav", "start");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  ASSERT_TRUE(succeeded(b_->kiv({"saves", "pull", kGame})));
  a_->write("slot1.sav", "a's progress");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  const std::string aSHA = cloudSHA();

  // The server refuses at presign: nothing is uploaded.
  b_->write("slot1.sav", "b's progress");
  // A refused push must not touch the recorded state. If the baseline moved to A's save here, the
  // next push would no longer see a conflict and would overwrite A's progress.
  const std::string stateBefore = b_->stateText();
  KivRun r = b_->kiv({"saves", "push", kGame});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, conflictBox("Push"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(cloudSHA(), aSHA);
  EXPECT_EQ(b_->stateText(), stateBefore);
  r = b_->kiv({"saves", "pull", kGame});
  EXPECT_EQ(r.err, conflictBox("Pull"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(b_->saves()["slot1.sav"], "b's progress");

  // B takes the cloud save, plays on, and A pushes while B's upload is
  // under way: the server refuses the registration, and B remembers the
  // uploaded archive without moving its baseline.
  ASSERT_TRUE(succeeded(b_->kiv({"saves", "pull", kGame, "--force"})));
  b_->write("slot1.sav", "b's second try");
  // Stands in for a push by A that lands in the middle of B's. B is in sync with the cloud, so
  // presign and upload succeed and only the registration meets the 409. The fault has to be used
  // up by that one request, since A's own push to the same path must succeed below.
  ASSERT_TRUE(control().injectFault({{"method", "POST"},
                                     {"path", "/v1/apps/demo-game/saves"},
                                     {"status", 409},
                                     {"code", "save_conflict"},
                                     {"message", "the cloud save changed"}}));
  const std::string baseBefore = parseJson(b_->stateText()).value()["server_sha256"];
  r = b_->kiv({"saves", "push", kGame});
  EXPECT_EQ(r.err, conflictBox("Push"));
  EXPECT_EQ(r.status, 1);
  auto st = parseJson(b_->stateText());
  ASSERT_TRUE(st && st->contains("pending_upload")) << b_->stateText();
  // The baseline still names the last save B really synced with. The uploaded archive is
  // remembered separately, under pending_upload, because the server never accepted it as the cloud
  // save.
  EXPECT_EQ((*st)["server_sha256"], baseBefore);
  const std::string pendingSHA = (*st)["pending_upload"]["sha256"];
  // Now the cloud really differs from B's baseline, so B's next push needs --force for a true
  // conflict and not just for the injected one.
  a_->write("slot1.sav", "a's third go");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));

  // Counting starts afresh so that the figures below cover the forced push alone: no upload
  // address asked for, no bytes sent, and one registration that names the archive uploaded
  // earlier.
  resetRequests();
  r = b_->kiv({"saves", "push", kGame, "--force"});
  expectPushed(r, 1, pendingSHA);
  EXPECT_EQ(cloudSHA(), pendingSHA);
  EXPECT_EQ(requestsTo("POST", ".*/saves/upload-url"), 0);
  EXPECT_EQ(requestsTo("PUT", ".*"), 0);
  EXPECT_EQ(requestsTo("POST", "/v1/apps/demo-game/saves"), 1);
  EXPECT_FALSE(parseJson(b_->stateText()).value().contains("pending_upload"));

  // A's files are its last sync, so its pull simply restores B's.
  r = a_->kiv({"saves", "pull", kGame});
  EXPECT_EQ(r.out, pulled(1, pendingSHA));
  EXPECT_EQ(a_->saves(), b_->saves());
}

TEST_F(SavesE2E, ANewerLocalCopyIsKeptUnlessForcedAndThenBackedUp) {
  a_->write("slot1.sav", "cloud");
  // This file stays equal on both sides, which lets the test show that only files whose contents
  // would be lost are backed up.
  a_->write("slot2.sav", "same everywhere");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  const std::string sha = cloudSHA();
  a_->write("slot1.sav", "unsynced progress");

  // Only the local side changed, so this is no conflict and the message differs from the conflict
  // box. Restoring would merely throw away progress, hence the refusal without --force.
  KivRun r = a_->kiv({"saves", "pull", kGame});
  EXPECT_EQ(r.err,
            "error: your local saves changed since the last sync and the cloud save hasn't: the local copy is newer. "
            "Upload it with `kiv saves push demo-game`, or discard it with `kiv saves pull demo-game --force`\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(a_->saves()["slot1.sav"], "unsynced progress");

  r = a_->kiv({"saves", "pull", kGame, "--force"});
  // The count covers the files in the cloud save, not the ones that differed: two are reported
  // although only slot1.sav had other contents.
  EXPECT_EQ(r.out, pulled(2, sha));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(a_->saves()["slot1.sav"], "cloud");
  // The replaced progress is kept, under its archive name, and only it.
  std::map<std::string, std::string> kept = Computer::filesBelow(a_->backupsDir());
  // One entry is the note and the other the kept copy. The size must be asserted before std::next
  // below is dereferenced. The map is sorted by name, and the note's leading dot sorts before
  // letters.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.begin()->second, R"({"kept_by":["forced-pull"]})");  // the note comes first
  const std::string& keptName = std::next(kept.begin())->first;
  EXPECT_TRUE(std::regex_match(keptName, std::regex(R"(_pull-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ/demo-game/)" +
                                                     Computer::member("slot1.sav"))))
      << keptName;
  EXPECT_EQ(std::next(kept.begin())->second, "unsynced progress");
  // "/demo-game/" is 11 characters long, so adding 10 to its position keeps the name up to and
  // including "/demo-game" and drops the last slash, as the printed folder has none.
  const std::string folder = a_->backupsDir() + "/" + keptName.substr(0, keptName.find("/demo-game/") + 10);
  EXPECT_EQ(r.err, "kept a copy of 1 local file(s) that the cloud save replaces in " + KivHome::kivPath(folder) + "\n");

  // A second forced pull has nothing left to keep, and keeps what it kept.
  r = a_->kiv({"saves", "pull", kGame, "--force"});
  EXPECT_EQ(r.err, "");
  // Equality with the earlier listing shows two things: a pull with nothing to keep makes no new
  // backup folder, and it doesn't clear away older ones.
  EXPECT_EQ(Computer::filesBelow(a_->backupsDir()), kept);
}

// A save file deleted on one computer is gone from the other after its
// pull, plain or forced: it waits in the pull's backup folder, and both
// computers are in sync.
TEST_F(SavesE2E, FilesTheCloudSaveLacksMoveIntoThePullsBackupFolder) {
  a_->write("slot1.sav", "one");
  a_->write("slot2.sav", "two");
  a_->write("deep/er/slot3.sav", "three");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  ASSERT_TRUE(succeeded(b_->kiv({"saves", "pull", kGame})));
  // A drops two files and changes the third. On B, slot1.sav is unchanged since its last sync, so
  // the plain pull may replace it without a backup; only the two files missing from the cloud need
  // keeping.
  std::filesystem::remove(a_->saveDir() + "/slot2.sav");
  std::filesystem::remove_all(a_->saveDir() + "/deep");
  a_->write("slot1.sav", "one, later");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));

  struct pullCase {
    std::vector<std::string> flags;
    std::map<std::string, std::string> kept;  // below the backup folder, by member name
  };
  const std::vector<pullCase> cases = {
      {{}, {{"slot2.sav", "two"}, {"deep/er/slot3.sav", "three"}}},
      // A forced pull over unsynced files: the replaced one is copied, the
      // new one moved, both into one folder.
      {{"--force"}, {{"slot1.sav", "b's progress"}, {"b-only.sav", "never pushed"}}},
  };
  // The order of the cases matters: the forced one starts from the synced state that the plain one
  // leaves. It also shows that --force restores again although the cloud save hasn't changed in
  // between.
  for (const pullCase& c : cases) {
    SCOPED_TRACE(c.flags.empty() ? "plain pull" : "forced pull");
    if (!c.flags.empty()) {
      b_->write("slot1.sav", "b's progress");
      b_->write("b-only.sav", "never pushed");
    }
    // Clearing the backups leaves one folder after the pull, this run's own, so its time-stamped
    // name can be read from the first entry found.
    std::filesystem::remove_all(b_->backupsDir());
    std::vector<std::string> args = {"saves", "pull", kGame};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    KivRun r = b_->kiv(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, pulled(1, cloudSHA()));
    EXPECT_EQ(b_->saves(), a_->saves());

    std::map<std::string, std::string> kept = Computer::filesBelow(b_->backupsDir());
    ASSERT_FALSE(kept.empty());
    const std::string first = kept.begin()->first;
    const std::string folderName = first.substr(0, first.find("/demo-game/") + 10);
    std::map<std::string, std::string> want;
    for (const auto& [name, bytes] : c.kept) want[folderName + "/" + Computer::member(name)] = bytes;
    // The note lists why files were kept. Moving files the cloud lacks gives "pull", copying
    // replaced ones gives "forced-pull", and the forced case does both, so both appear in the one
    // note.
    want[folderName + "/.kiv-kept.json"] = c.flags.empty() ? R"({"kept_by":["pull"]})"
                                                           : R"({"kept_by":["forced-pull","pull"]})";
    EXPECT_EQ(kept, want);
    const std::string folder = KivHome::kivPath(b_->backupsDir() + "/" + folderName);
    std::string err = c.flags.empty() ? ""
                                      : "kept a copy of 1 local file(s) that the cloud save replaces in " + folder +
                                            "\n";
    // The line about copies comes before the line about moved files. The plain pull moves
    // slot2.sav and deep/er/slot3.sav, the forced one only b-only.sav.
    EXPECT_EQ(r.err, err + "moved " + std::to_string(c.flags.empty() ? 2 : 1) +
                         " local file(s) that the cloud save lacks to " + folder + "\n");

    EXPECT_NE(b_->kiv({"saves", "status", kGame}).out.find("\nstatus: in-sync\n"), std::string::npos);
    EXPECT_EQ(b_->kiv({"saves", "pull", kGame}).out, "already in sync\n");
    EXPECT_EQ(b_->kiv({"saves", "push", kGame}).out, "nothing to push: local saves unchanged since the last sync\n");
  }
}

// A cloud save without a single file says so, and changes nothing here.
TEST_F(SavesE2E, AnEmptyCloudSaveRestoresNothingAndSaysWhy) {
  a_->write("slot1.sav", "one");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  const std::string stateBefore = a_->stateText();
  // A readable archive with no members. It differs from A's baseline, so the pull does go on to
  // look inside. Were it treated like any other save, slot1.sav would count as a file the cloud
  // lacks and be moved away.
  setCloud(fixture::gzip(fixture::tarBuilder().end().bytes()));
  KivRun r = a_->kiv({"saves", "pull", kGame});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: the cloud save of demo-game holds no files; nothing was restored and the sync state was not "
            "recorded\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(a_->saves(), (std::map<std::string, std::string>{{"slot1.sav", "one"}}));
  EXPECT_EQ(a_->stateText(), stateBefore);
}

TEST_F(SavesE2E, PullWithoutLocalFilesRestoresWhateverTheStateSays) {
  a_->write("slot1.sav", "one");
  a_->write("deep/er/slot2.sav", "two");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  const std::string sha = cloudSHA();
  ASSERT_TRUE(succeeded(b_->kiv({"saves", "pull", kGame})));
  // The recorded state still says B is in sync, and the cloud hasn't changed. Going by the state
  // alone, the missing files would pass for a newer local copy or for nothing to do; an empty
  // folder must override that.
  std::filesystem::remove_all(b_->saveDir());

  for (Computer* c : {b_.get(), a_.get()}) {
    if (c == a_.get()) std::filesystem::remove_all(a_->saveDir());
    KivRun r = c->kiv({"saves", "pull", kGame});
    EXPECT_EQ(r.out, pulled(2, sha));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(c->saves(), (std::map<std::string, std::string>{{"slot1.sav", "one"}, {"deep/er/slot2.sav", "two"}}));
  }
}

TEST_F(SavesE2E, LocalFilesEqualToTheCloudSaveOnlyRecordTheBaseline) {
  a_->write("slot1.sav", "one");
  a_->write("sub/slot2.sav", "two");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  // B has the same files from elsewhere and never synced.
  b_->write("slot1.sav", "one");
  b_->write("sub/slot2.sav", "two");
  // Equal bytes can't show whether a file was rewritten, so the modification time is compared as
  // well.
  auto before = std::filesystem::last_write_time(b_->saveDir() + "/slot1.sav");
  ASSERT_EQ(b_->stateFile(), "");

  resetRequests();
  KivRun r = b_->kiv({"saves", "pull", kGame});
  EXPECT_EQ(r.out, "already in sync: the local saves match the cloud save\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // Without a baseline, B can learn that its files match only by fetching the cloud save once. The
  // next pull gives the shorter message, because the baseline is then recorded.
  EXPECT_EQ(requestsTo("GET", ".*/saves/download"), 1);
  EXPECT_EQ(std::filesystem::last_write_time(b_->saveDir() + "/slot1.sav"), before);
  EXPECT_NE(b_->stateFile(), "");
  EXPECT_FALSE(std::filesystem::exists(b_->journalPath()));
  r = b_->kiv({"saves", "pull", kGame});
  EXPECT_EQ(r.out, "already in sync\n");
}

TEST_F(SavesE2E, AnInstallDirMemberMakesAPartialRestoreThatKeepsTheJournal) {
  a_->write("slot1.sav", "old");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  const std::string stateBefore = a_->stateText();
  // One member has a place on this machine and the other has none. The first is still written, but
  // the pull counts as failed.
  setCloud(fixture::gzip(fixture::tarBuilder()
                             .file(Computer::member("slot1.sav"), "new")
                             .file("INSTALL_DIR/saves/extra.sav", "x")
                             .end()
                             .bytes()));

  KivRun r = a_->kiv({"saves", "pull", kGame});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "restored 1 file(s); 1 could not be placed on this machine:\n"
            "  INSTALL_DIR/saves/extra.sav\n"
            "warning: 1 of them are stored under INSTALL_DIR/: the CLI has no install directory (the desktop client "
            "restores those)\n"
            "error: cloud save only partly restored for " +
                Computer::os() + "; sync state not recorded\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(a_->saves()["slot1.sav"], "new");
  EXPECT_TRUE(std::filesystem::exists(a_->journalPath()));
  // Had the new save been recorded, the next pull would report "already in sync" with extra.sav
  // still missing. The old state and the remaining journal both keep the incomplete restore
  // visible.
  EXPECT_EQ(a_->stateText(), stateBefore);
}

TEST_F(SavesE2E, AJournalLeftInSyncIsReportedUntilAForcedPullCompletes) {
  a_->write("slot1.sav", "one");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  const std::string sha = cloudSHA();
  // Written by hand to look like a restore of the current cloud save that never finished. The
  // temporary stream closes at the end of the statement, so the file is complete before kiv reads
  // it.
  std::ofstream(a_->journalPath()) << R"({"cloud_sha":")" << sha << R"(","started_at":"2026-01-01T00:00:00Z"})";

  KivRun r = a_->kiv({"saves", "pull", kGame});
  EXPECT_EQ(r.out,
            "already in sync, but the last restore of the cloud save was incomplete; run `kiv saves pull demo-game "
            "--force` to retry it\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // A plain pull only reports the journal and still succeeds. Removing it here would lose the
  // warning before the restore has been repeated.
  EXPECT_TRUE(std::filesystem::exists(a_->journalPath()));

  r = a_->kiv({"saves", "pull", kGame, "--force"});
  EXPECT_EQ(r.out, pulled(1, sha));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(a_->journalPath()));
  EXPECT_EQ(a_->kiv({"saves", "pull", kGame}).out, "already in sync\n");
}

TEST_F(SavesE2E, NothingToPushAndNoCloudSaveToPull) {
  KivRun r = a_->kiv({"saves", "pull", kGame});
  EXPECT_EQ(r.err, "error: no cloud save to pull for demo-game\n");
  EXPECT_EQ(r.status, 1);
  for (const char* force : {"", "--force"}) {
    std::vector<std::string> args{"saves", "push", kGame};
    // For the plain push the string is empty and must not be passed on, or kiv would receive an
    // empty extra argument.
    if (*force) args.push_back(force);
    r = a_->kiv(args);
    EXPECT_EQ(r.err, "error: nothing to push: no local files match save_paths for " + Computer::os() + "\n") << force;
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(requestsTo("POST", ".*/saves/upload-url"), 0);
}

// On a terminal, the upload and the download show a progress line on
// standard error, cleared when done; the result lines stay as they are.
TEST_F(SavesE2E, ATerminalSeesTheTransfersProgress) {
  if (kivIsWindows()) GTEST_SKIP() << "the terminal is made with script(1), on Linux";
  a_->write("big.sav", std::string(3 << 20, 'x'));
  // script runs kiv on a pseudo-terminal: -e passes on its exit status, -q drops script's own
  // messages, and /dev/null takes the recording. Both output streams arrive together in r.out. The
  // words are joined for a shell without quoting, so they must hold no spaces or special
  // characters.
  auto onTerminal = [](const Computer& c, const std::string& command) {
    std::string line;
    for (const std::string& w : kivCommand()) line += w + " ";
    return c.home.runProgram({"script", "-qefc", line + command, "/dev/null"});
  };
  KivRun r = onTerminal(*a_, "saves push demo-game");
  EXPECT_EQ(r.status, 0) << r.out;
  // Looks for a redrawn line such as "\r 42%  1.3 MiB / 3.0 MiB  1s left". It is searched for, not
  // matched whole, because a terminal also turns line ends into "\r\n" and mixes in the result
  // line.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\r +[0-9]+%  [0-9.]+ [KMG]?i?B / [0-9.]+ [KMG]?i?B .* left)"))) << r.out;
  EXPECT_NE(r.out.find("pushed 1 file(s), "), std::string::npos) << r.out;
  r = onTerminal(*b_, "saves pull demo-game");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\r +[0-9]+%  [0-9.]+ [KMG]?i?B / [0-9.]+ [KMG]?i?B .* left)"))) << r.out;
  EXPECT_NE(r.out.find("pulled 1 file(s) from cloud"), std::string::npos) << r.out;
  EXPECT_EQ(b_->saves(), a_->saves());
}

// A member named by an absolute path whose last part holds a backslash
// (written where "\\" separates folders) restores into folders, so that
// the next push can upload it again.
TEST_F(SavesE2E, AnAbsoluteNameSplitsAtABackslash) {
  // On Linux a backslash is an ordinary character in a file name, so without the split the pull
  // would create one file called "deep\slot.sav" instead of a folder.
  std::string name = KivHome::kivPath(b_->saveDir()) + (kivIsWindows() ? "\\" : "/") + "deep\\slot.sav";
  setCloud(fixture::gzip(fixture::tarBuilder().file(name, "deep").end().bytes()));
  KivRun r = b_->kiv({"saves", "pull", kGame});
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(b_->saves(), (std::map<std::string, std::string>{{"deep/slot.sav", "deep"}}));
  b_->write("deep/slot.sav", "deeper");
  ASSERT_TRUE(succeeded(b_->kiv({"saves", "push", kGame})));
}

// A cloud save made to attack the computer that pulls it: nothing lands
// outside the save folders or in kiv's own files, the command ends with an
// error line, and the state and the files it did not reach stay.
TEST_F(SavesE2E, AHostileCloudSaveRestoresNothingOutsideTheSaveFolders) {
  const std::string home = b_->home.root();
  const std::string outside = home + "/home/outside.txt";
  const std::string good = Computer::member("good.sav");
  auto tgz = [](const fixture::tarBuilder& b) { return fixture::gzip(b.bytes()); };
  // In a tar header type '2' is a symbolic link and '1' a hard link. Both point outside the save
  // folder, so following or creating either would reach files that aren't saves.
  fixture::header link{.name = Computer::member("link.sav"), .type = '2', .linkName = outside};
  fixture::header hard{.name = Computer::member("hard.sav"), .type = '1', .linkName = "/etc/passwd"};
  // The header itself claims one byte; the PAX record placed before it overrides that with a huge
  // size. A reader must not reserve space or wait for data on the strength of that number.
  fixture::header bomb{.name = Computer::member("bomb.sav"), .type = '0', .size = 1};
  fixture::header badSum{.name = good, .size = 4, .sumDelta = 1};
  std::string valid = tgz(fixture::tarBuilder().file(good, "good").file(Computer::member("b.sav"), "b").end());
  struct hostile {
    const char* what;
    std::string archive;
    std::string lastLine;  // the error line; "" for a partial restore of good.sav
  } cases[] = {
      {"links", tgz(fixture::tarBuilder().header(link).header(hard).file(good, "good").end()), ""},
      {"absolute names", tgz(fixture::tarBuilder().file(outside, "x").file("/etc/kiv-evil", "x").file(good, "good").end()), ""},
      {"..", tgz(fixture::tarBuilder().file(good, "good").file(Computer::member("../../../home/outside.txt"), "x").end()),
       "error: save archive member \"" + Computer::member("../../../home/outside.txt") + "\" tries to leave its folder\n"},
      {"PAX size bomb",
       tgz(fixture::tarBuilder().ext('x', fixture::paxRecord("size", "99999999999999999")).header(bomb).data("x").end()),
       ""},
      {"truncated", valid.substr(0, valid.size() / 2), ""},
      {"bad checksum", tgz(fixture::tarBuilder().header(badSum).data("good").end()), ""},
  };

  // Pushing first gives B a baseline equal to its files. Each archive set later is then a change
  // on the cloud side only, so a plain pull goes on to read it instead of stopping at a conflict.
  b_->write("good.sav", "mine");
  b_->write("b.sav", "mine too");
  ASSERT_TRUE(succeeded(b_->kiv({"saves", "push", kGame})));
  const std::string stateBefore = b_->stateText();
  const auto filesBefore = b_->saves();
  const auto kivFilesBefore = Computer::filesBelow(b_->home.configDir() + "/kiv");
  for (const hostile& c : cases) {
    SCOPED_TRACE(c.what);
    setCloud(c.archive);
    KivRun r = b_->kiv({"saves", "pull", kGame});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    // Takes the last line of standard error. The search starts at size - 2 to step over the final
    // line end: in "warning\nerror: x\n" it finds index 7 and returns "error: x\n". With a single
    // line nothing is found and the whole text is used.
    std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) == std::string::npos
                                        ? 0
                                        : r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with("error: ")) << r.err;
    // An empty lastLine only skips the exact comparison; the last line must begin with "error: "
    // in every case.
    if (!c.lastLine.empty()) {
      EXPECT_EQ(last, c.lastLine);
    }
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_FALSE(std::filesystem::exists("/etc/kiv-evil"));
    EXPECT_EQ(b_->stateText(), stateBefore);
    EXPECT_EQ(Computer::filesBelow(b_->home.configDir() + "/kiv"), kivFilesBefore);
    auto now = b_->saves();
    EXPECT_FALSE(now.contains("link.sav") || now.contains("hard.sav") || now.contains("bomb.sav"));
    // The archive with the links doesn't contain b.sav, so this also shows that a restore which
    // fails or stays partial doesn't move away local files the cloud save lacks.
    EXPECT_EQ(now["b.sav"], "mine too");
    if (now["good.sav"] != "mine") {
      // Only a restore that placed good.sav may have changed it, and then
      // it says so and keeps the journal.
      EXPECT_EQ(now["good.sav"], "good");
      EXPECT_TRUE(r.err.starts_with("restored 1 file(s); ")) << r.err;
      EXPECT_TRUE(std::filesystem::exists(b_->journalPath()));
      b_->write("good.sav", "mine");
    } else {
      EXPECT_EQ(r.err, last) << "more than one line";
      EXPECT_FALSE(std::filesystem::exists(b_->journalPath())) << "nothing was restored";
    }
    // Puts the computer back for the next case: a leftover journal or a changed good.sav would
    // otherwise alter its result. Removing a journal that doesn't exist is no error.
    std::filesystem::remove(b_->journalPath());
    EXPECT_EQ(b_->saves(), filesBefore);
  }

  // kiv's own configuration as a save folder: its files are never written.
  const std::string cfg = kivIsWindows() ? "APPDATA/kiv/" : "XDG_CONFIG_HOME/kiv/";
  // The app set up in SetUp has kiv's own folder as its save path, so these members do match it.
  // They must be turned down for being kiv's files, not for lying outside a save folder.
  auto r2 = control().setCloudSave(kPlayer, "vault-game",
                                   tgz(fixture::tarBuilder()
                                           .file(cfg + "credentials.json", "{}")
                                           .file(cfg + "saves-state/x.json", "{}")
                                           .file(cfg + "ok.sav", "ok")
                                           .end()));
  ASSERT_TRUE(r2) << r2.error().message();
  const std::string credsBefore = Computer::readAll(b_->home.configDir() + "/kiv/credentials.json");
  KivRun r = b_->kiv({"saves", "pull", "vault-game"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  " + std::string(kivIsWindows() ? "APPDATA" : "XDG_CONFIG_HOME") + "/kiv/credentials.json\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Computer::readAll(b_->home.configDir() + "/kiv/credentials.json"), credsBefore);
  EXPECT_FALSE(std::filesystem::exists(b_->stateRoot() + "/x.json"));
  // The ordinary file beside them is restored, which proves the folder was accepted as a save
  // folder and that only kiv's own files were held back.
  EXPECT_EQ(Computer::readAll(b_->home.configDir() + "/kiv/ok.sav"), "ok");
}

}  // namespace
}  // namespace kiv::e2e
