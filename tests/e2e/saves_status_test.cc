// kiv saves status against the local platform server: every verdict
// reached through real save files, real cloud saves and the sync records
// on disk, on one computer and on two (two HOMEs against one server).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "saves/record/ledger.h"
#include "saves/archive/fingerprint.h"
#include "saves/record/owner.h"
#include "saves/record/state.h"
#include "tests/e2e/run_kiv.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

// The OS whose declarations the kiv under test acts on, and the other one.
std::string nativeOS() { return kivIsWindows() ? "windows" : "linux"; }
// Used for declarations that kiv must ignore on this computer. An app that declares paths for this
// OS alone, like off-game, has cloud saves switched off here.
std::string otherOS() { return kivIsWindows() ? "linux" : "windows"; }

// A declared save folder on each OS: its declaration, its place below a
// computer's root folder and the archive name of a file in it.
struct saveFolder {
  std::string decl, dir, prefix;
};
// Picks the folder by the kiv under test, so the same tests hold on both systems.
saveFolder demoFolder() {
  if (kivIsWindows()) return {"{APPDATA}/DemoGame/**", "appdata/DemoGame", "APPDATA/DemoGame/"};
  return {"{XDG_DATA_HOME}/demo-game/**", "data/demo-game", "XDG_DATA_HOME/demo-game/"};
}

Json seed() {
  // The other OS's list doesn't pair with this one: this client keeps its
  // own names.
  Json decls = {{nativeOS(), {demoFolder().decl}}, {otherOS(), {"{HOME}/elsewhere/*.sav"}}};
  return Json{{"users",
               {{{"username", "alice"}, {"email", "alice@example.com"}, {"password", "alice-password"}}}},
              {"teams", {{{"slug", "studio"}, {"name", "Studio"}, {"members", {{{"username", "alice"}, {"role", "owner"}}}}}}},
              {"apps",
               {{{"slug", "demo-game"}, {"name", "Demo"}, {"team", "studio"}, {"save_paths", decls}},
                {{"slug", "off-game"}, {"name", "Off"}, {"team", "studio"},
                 {"save_paths", {{otherOS(), {"{HOME}/off/**"}}}}},
                {{"slug", "bad-game"}, {"name", "Bad"}, {"team", "studio"},
                 {"save_paths", {{nativeOS(), {"{NOWHERE}/x/**"}}}}},
                {{"slug", "install-game"}, {"name", "Install"}, {"team", "studio"},
                 {"save_paths", {{nativeOS(), {"{INSTALL_DIR}/saves/**", demoFolder().decl}}}}}}}};
}

// One computer: its folders, signed in as alice.
class Computer {
 public:
  // The server address is set before the login, so that the login already goes to the test server.
  // The user must have been seeded by then. A failed login marks the test as failed but does not
  // stop it.
  Computer(testing::DevServer& server, const std::string& accountID) : server_(server), account_(accountID) {
    home_.set("KIV_API_BASE", server.baseURL());
    KivRun r = home_.run({"login", "--email", "alice@example.com", "--password", "alice-password"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  KivRun status(const std::string& slug = "demo-game") { return home_.run({"saves", "status", slug}); }

  // Writes in binary mode, so the bytes on disk are the ones fp() hashes, also on Windows, where
  // text mode would alter line ends. The temporary stream closes at the end of the statement,
  // before kiv can read the file.
  void putSave(const std::string& name, const std::string& content) {
    fs::create_directories(saveDir());
    std::ofstream(saveDir() + "/" + name, std::ios::binary) << content;
  }
  // Removes the file and leaves its folder, so the scan afterwards meets an empty save folder and
  // not a missing one.
  void removeSave(const std::string& name) { fs::remove(saveDir() + "/" + name); }
  std::string saveDir() const { return home_.root() + "/" + demoFolder().dir; }

  std::string stateRoot() const { return home_.configDir() + "/kiv/saves-state"; }
  // State files are kept apart by server and by account, with one file per app. The path comes
  // from kiv's own stateDirIn, so the test reads and damages the file that kiv itself looks for.
  std::string statePath(const std::string& slug = "demo-game") const {
    return stateDirIn(stateRoot(), server(), account_) + "/" + slug + ".json";
  }
  // Plants a sync record through kiv's own writer, which stands in for a real push or pull. The
  // writer returns an error that is false on success, hence ASSERT_FALSE.
  void writeState(const syncState& st) {
    ASSERT_FALSE(writeSyncStateIn(stateRoot(), server(), account_, "demo-game", st));
  }
  std::string lockDir() const { return home_.root() + "/localappdata/kiv/locks"; }
  // Used for restore journals and the desktop marker, which kiv finds by name in this folder. The
  // folder is created here because status itself never makes it.
  void putLockFile(const std::string& name, const std::string& content) {
    fs::create_directories(lockDir());
    std::ofstream(lockDir() + "/" + name, std::ios::binary) << content;
  }
  // Normalized in one place, because the state folder and the account ledger are both tied to the
  // server's name. Two spellings of one address would lead to different records.
  std::string server() const { return normalizeServer(server_.baseURL()); }
  KivHome& home() { return home_; }

 private:
  // Held by reference, so the server must outlive this object. The fixture declares server_ before
  // pc_, and the reverse order of destruction takes care of it.
  testing::DevServer& server_;
  // The id the server gave the account when it was seeded, not the name "alice"; state folders and
  // the ledger go by this id.
  std::string account_;
  KivHome home_;
};

class SavesStatusE2E : public ::testing::Test {
 protected:
  // The order matters: the server starts, is seeded, returns alice's id, and then the computer is
  // made, whose constructor signs in as alice. A fatal failure on the way keeps the test body from
  // running.
  void SetUp() override {
    auto srv = testing::DevServer::start();
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    auto seeded = server_->control().seed(seed());
    ASSERT_TRUE(seeded) << seeded.error().message();
    alice_ = (*seeded)["users"]["alice"].get<std::string>();
    pc_ = std::make_unique<Computer>(*server_, alice_);
  }

  // Makes content alice's cloud save of demo-game; its sha256.
  std::string setCloud(const std::string& content) {
    // The content is plain text such as "cloud one" and not an archive. That is enough here,
    // because status reaches its verdict from the hash of the cloud save.
    auto r = server_->control().setCloudSave("alice", "demo-game", content);
    EXPECT_TRUE(r) << r.error().message();
    return sha256Bytes(content);
  }
  // The fingerprint of save files (name → content) of demo-game.
  static std::string fp(const std::map<std::string, std::string>& files) {
    std::vector<namedHash> pairs;
    // Each name gets the archive prefix first, since the fingerprint covers archive names together
    // with content hashes. Renaming a file changes it just as editing one does.
    for (const auto& [name, content] : files) pairs.emplace_back(demoFolder().prefix + name, sha256Bytes(content));
    return contentFP(pairs);
  }
  // The baseline a sync of demo-game leaves (with the declaration of the
  // kiv under test, which may be another build than this test's).
  static syncState synced(const std::string& cloudSHA, const std::string& localFP) {
    syncState st = baseline(saveMetadata{}, cloudSHA, localFP, {});
    // Replaces the hash that baseline() derived from the empty metadata. Without this the record
    // would seem to come from other save paths, and status would report "save paths changed"
    // instead of the verdict under test.
    st.DeclHash = declHash({demoFolder().decl});
    return st;
  }
  // status's body for demo-game with n matching files.
  std::string body(int n, const std::string& local, const std::string& cloud, const std::string& verdict) {
    // Hashes and fingerprints are cut to the 12 characters status shows. "(none)" has 6 and passes
    // through substr whole, so callers can use it for a missing side. Notes are not part of the
    // body; tests append them.
    return "app:    demo-game\nos:     " + nativeOS() + " (" + std::to_string(n) +
           " local file(s) match save_paths)\nlocal:  " + local.substr(0, 12) + "\ncloud:  " + cloud.substr(0, 12) +
           "\nstatus: " + verdict + "\n";
  }

  std::unique_ptr<testing::DevServer> server_;
  std::string alice_;
  std::unique_ptr<Computer> pc_;
};

TEST_F(SavesStatusE2E, EveryComparisonVerdict) {
  const std::string none = "(none)";
  KivRun r = pc_->status();
  EXPECT_EQ(r.out, body(0, none, none, "in-sync"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // The steps from here build on each other: each changes the local files, the cloud save or the
  // record, and leaves the other two as they were. Reordering them changes the expected verdicts.
  pc_->putSave("slot1.sav", "one");
  std::string fp1 = fp({{"slot1.sav", "one"}});
  EXPECT_EQ(pc_->status().out, body(1, fp1, none, "local-ahead (run: kiv saves push)"));

  // A cloud save and local files, with no record of a sync here.
  std::string c1 = setCloud("cloud one");
  EXPECT_EQ(pc_->status().out,
            body(1, fp1, c1,
                 "unverified (the cloud changed and no sync record covers these local saves; kiv saves pull "
                 "compares contents first)"));

  // With a record that holds both current values, the same files and cloud save that were
  // unverified a moment ago are in sync.
  pc_->writeState(synced(c1, fp1));
  EXPECT_EQ(pc_->status().out, body(1, fp1, c1, "in-sync"));

  // The cloud hash has left the record (c2 against c1) while the fingerprint still equals fp1, so
  // the cloud alone has moved.
  std::string c2 = setCloud("cloud two");
  EXPECT_EQ(pc_->status().out, body(1, fp1, c2, "server-ahead (run: kiv saves pull)"));

  // Now both sides differ from the record: fp2 against fp1 and c2 against c1. That makes it a
  // conflict.
  pc_->putSave("slot1.sav", "one, edited");
  std::string fp2 = fp({{"slot1.sav", "one, edited"}});
  EXPECT_EQ(pc_->status().out, body(1, fp2, c2, "conflict (both local and cloud changed since last sync)"));

  // Moves the record's cloud side to c2 and leaves its local side at fp1. The edit is then the
  // sole difference, and the conflict turns into local-ahead.
  pc_->writeState(synced(c2, fp1));
  EXPECT_EQ(pc_->status().out, body(1, fp2, c2, "local-ahead (run: kiv saves push)"));

  // Local files deleted since the sync, cloud unchanged.
  pc_->removeSave("slot1.sav");
  // Missing files are not treated as an edit to upload: the verdict points to a pull, which brings
  // them back, and not to a push of nothing.
  EXPECT_EQ(pc_->status().out, body(0, none, c2, "server-ahead (run: kiv saves pull)"));

  // Cloud save deleted since the sync, local files unchanged.
  pc_->putSave("slot1.sav", "one");
  ASSERT_TRUE(server_->control().deleteCloudSave("alice", "demo-game"));
  // The record holds c2 and fp1. The local files match fp1 again and the cloud side has changed,
  // to nothing, so the cloud counts as the side that moved.
  EXPECT_EQ(pc_->status().out, body(1, fp1, none, "server-ahead (run: kiv saves pull)"));

  // Neither local files nor a cloud save, whatever the record says.
  pc_->removeSave("slot1.sav");
  EXPECT_EQ(pc_->status().out, body(0, none, none, "in-sync"));
}

TEST_F(SavesStatusE2E, StaleBaselinesJournalsAndNotes) {
  pc_->putSave("slot1.sav", "one");
  std::string fp1 = fp({{"slot1.sav", "one"}});
  std::string c1 = setCloud("cloud one");
  const std::string pathsNote =
      "note:   the save paths changed since the last sync here (or that sync didn't record them), so the local "
      "saves may not cover the cloud save; run `kiv saves pull demo-game` before pushing\n";

  // A record made under another declaration.
  syncState st = synced(c1, fp1);
  // Cloud hash and fingerprint still equal the record's, so the declaration's hash is the one
  // thing that differs. It alone turns in-sync into server-ahead.
  st.DeclHash = declHash({"{HOME}/old/**"});
  pc_->writeState(st);
  KivRun r = pc_->status();
  EXPECT_EQ(r.out, body(1, fp1, c1, "server-ahead (save paths changed; run: kiv saves pull)") + pathsNote);
  // A local change on top of the changed declaration. Under an unchanged one this would be plain
  // local-ahead; here neither side can be trusted to cover the other, and status calls it a
  // conflict.
  pc_->putSave("slot2.sav", "two");
  std::string fp12 = fp({{"slot1.sav", "one"}, {"slot2.sav", "two"}});
  EXPECT_EQ(pc_->status().out, body(2, fp12, c1, "conflict (save paths changed)") + pathsNote);

  // A restore journal left by a broken pull blocks the local-ahead push.
  pc_->writeState(synced(c1, fp1));
  // The journal names the cloud save whose restore broke off; its first 12 characters come back in
  // the note below.
  std::string journal = R"({"cloud_sha":")" + c1 + R"(","started_at":"2024-05-01T12:00:00Z"})";
  pc_->putLockFile("demo-game.restoring", journal);
  r = pc_->status();
  EXPECT_EQ(r.out, body(2, fp12, c1, "blocked: the last restore of the cloud save didn't complete; run: kiv saves pull "
                                     "demo-game --force") +
                       "note:   a restore of cloud save " + c1.substr(0, 12) +
                       " didn't complete here; unforced pushes are refused until `kiv saves pull demo-game --force` "
                       "completes or `kiv saves push demo-game --force` replaces it\n");
  // Being blocked is a finding that status reports, not a failure of status itself.
  EXPECT_EQ(r.status, 0);
  // A damaged journal still counts, with an unknown sha.
  pc_->putLockFile("demo-game.restoring", "{damaged");
  EXPECT_NE(pc_->status().out.find("note:   a restore of cloud save (none) didn't complete here"), std::string::npos);
  // Removed so that the blocked verdict checked next can come from the marker in the state file
  // alone.
  fs::remove(pc_->lockDir() + "/demo-game.restoring");

  // An older file's incomplete marker does the same.
  st = synced(c1, fp1);
  st.legacyIncomplete = c1;
  std::string text = encodeSyncState(st);
  // Adds one more field to the encoded object. Inserting before the last two characters keeps the
  // closing brace behind it, and the leading comma separates it from the field before.
  text.insert(text.size() - 2, ",\n  \"incomplete\": \"" + c1 + "\"");
  {
    // Overwrites the record written earlier in this test; that write also made the folder, which
    // an ofstream would not do.
    std::ofstream(pc_->statePath(), std::ios::binary) << text;
  }
  EXPECT_EQ(pc_->status().out,
            body(2, fp12, c1, "blocked: the last restore of the cloud save didn't complete; run: kiv saves pull "
                              "demo-game --force") +
                "note:   the last restore of cloud save " + c1.substr(0, 12) +
                " was incomplete; run `kiv saves pull demo-game --force`\n");

  // The desktop application's marker is reported, not obeyed.
  pc_->writeState(synced(c1, fp1));
  // An empty file is enough: its presence is what counts. The state was rewritten just before to
  // drop the incomplete marker, so the verdict is local-ahead again, with the note added.
  pc_->putLockFile("demo-game.desktop", "");
  EXPECT_EQ(pc_->status().out, body(2, fp12, c1, "local-ahead (run: kiv saves push)") +
                                   "note:   this game's saves are managed by the kiv desktop app; the CLI only "
                                   "reports\n");
}

TEST_F(SavesStatusE2E, ComputerOfAnotherAccountIsBlocked) {
  pc_->putSave("slot1.sav", "one");
  std::string fp1 = fp({{"slot1.sav", "one"}});
  fs::create_directories(pc_->lockDir());
  // Records another account as the owner of this computer's cloud saves on this server, while
  // alice stays signed in. The folder is made first, since no command has created it.
  ASSERT_FALSE(writeAccountIn(pc_->lockDir(), pc_->server(), "someone-else", {}));
  KivRun r = pc_->status();
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected text comes from kiv's own error function, so the two can't drift apart. The check
  // after it pins the beginning, which would otherwise go unnoticed if that function changed.
  std::string blocked = "blocked: " + accountElsewhereError(pc_->server(), "someone-else", {}).message();
  EXPECT_TRUE(blocked.starts_with("blocked: cloud saves on this computer belong to kiv account someone-else on "))
      << blocked;
  EXPECT_EQ(r.out, body(1, fp1, "(none)", blocked));
  // The ledger of this account is no obstacle.
  ASSERT_FALSE(writeAccountIn(pc_->lockDir(), pc_->server(), alice_, {}));
  // With the ledger naming alice, the same files give the verdict that the other account's entry
  // had replaced.
  EXPECT_EQ(pc_->status().out, body(1, fp1, "(none)", "local-ahead (run: kiv saves push)"));
}

TEST_F(SavesStatusE2E, OffUnscannableAndDownloadOnly) {
  // Forgets the requests made by the login in SetUp, so that the counts below belong to this one
  // status run.
  ASSERT_TRUE(server_->control().resetRequests());
  KivRun r = pc_->status("off-game");
  // With no declaration for this OS there is nothing to scan: the os line has no file count and
  // the local line is missing. The cloud side is still looked up and printed.
  EXPECT_EQ(r.out, "app:    off-game\nos:     " + nativeOS() + "\ncloud:  (none)\nstatus: cloud saves are off for " +
                       nativeOS() + " (the publisher declares no save paths for it)\n");
  EXPECT_EQ(r.status, 0);
  auto reqs = server_->control().requests();
  ASSERT_TRUE(reqs);
  int metadata = 0, me = 0;
  for (const Json& q : (*reqs)["requests"]) {
    if (q["path"] == "/v1/me") ++me;
    if (q["path"] == "/v1/apps/off-game/saves/metadata") {
      ++metadata;
      // Header names are case-insensitive in HTTP, but keys in the recorded JSON are not, so both
      // spellings are tried before falling back to "", which fails the comparison.
      EXPECT_EQ(q["headers"].value("Kiv-Save-Protocol", q["headers"].value("kiv-save-protocol", "")), "2");
    }
  }
  EXPECT_EQ(metadata, 1);
  // Unlike a sync session, status asks for the account whatever the app
  // declares, since its notes come from the account's state.
  EXPECT_EQ(me, 1);

  r = pc_->status("bad-game");
  // An unusable declaration does not fail the command. The reason takes the place of the
  // fingerprint, the cloud line still follows, and no verdict is given, because there is no local
  // side to compare.
  EXPECT_TRUE(r.out.starts_with("app:    bad-game\nos:     " + nativeOS() +
                                "\nlocal:  can't scan: the app's save paths can't be used: "))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\ncloud:  (none)\n")) << r.out;
  EXPECT_EQ(r.out.find("status:"), std::string::npos);
  EXPECT_EQ(r.status, 0);

  pc_->putSave("slot1.sav", "one");
  r = pc_->status("install-game");
  // The install folder path is skipped with a note, while the other path is scanned and finds
  // slot1.sav. As part of the saves is out of the CLI's reach, the verdict points to the desktop
  // app instead of suggesting a push.
  EXPECT_EQ(r.out, "app:    install-game\nos:     " + nativeOS() + " (1 local file(s) match save_paths)\nlocal:  " +
                       fp({{"slot1.sav", "one"}}).substr(0, 12) +
                       "\ncloud:  (none)\nstatus: local-ahead (download-only on this client: upload from the kiv "
                       "desktop app)\nnote:   skipping save path {INSTALL_DIR}/saves/** (only the kiv desktop app "
                       "knows the game's install folder)\n");
}

TEST_F(SavesStatusE2E, TwoComputersOneAccount) {
  // A second home with its own login to the same account. It shares the cloud save with pc_ but
  // has no sync record, as records live below each home.
  Computer other(*server_, alice_);
  pc_->putSave("slot1.sav", "one");
  std::string fp1 = fp({{"slot1.sav", "one"}});
  std::string c1 = setCloud("from the first computer");
  pc_->writeState(synced(c1, fp1));
  EXPECT_EQ(pc_->status().out, body(1, fp1, c1, "in-sync"));
  // The other computer has files of its own and no record.
  other.putSave("slot1.sav", "other");
  std::string fpOther = fp({{"slot1.sav", "other"}});
  EXPECT_EQ(other.status().out,
            body(1, fpOther, c1,
                 "unverified (the cloud changed and no sync record covers these local saves; kiv saves pull "
                 "compares contents first)"));
  // It replaces the cloud save: the first one is now behind.
  std::string c2 = setCloud("from the other computer");
  // The first computer's record still holds c1 and its files are unedited, so a cloud save
  // replaced elsewhere shows up as server-ahead and not as a conflict.
  EXPECT_EQ(pc_->status().out, body(1, fp1, c2, "server-ahead (run: kiv saves pull)"));
}

TEST_F(SavesStatusE2E, TakesNoLockAndWritesNothing) {
  pc_->putSave("slot1.sav", "one");
  std::string c1 = setCloud("cloud one");
  syncState st = synced(c1, fp({{"slot1.sav", "one"}}));
  pc_->writeState(st);
  // Lists all paths below the home, sorted because directory iteration has no fixed order. This
  // reveals created or deleted files and folders but not changed contents, so the state file is
  // compared byte by byte below.
  auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(pc_->home().root())) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto before = listing();
  EXPECT_EQ(pc_->status().status, 0);
  EXPECT_EQ(listing(), before);
  // The folder for locks is not even created, so status can't have left or taken a lock file
  // there.
  EXPECT_FALSE(fs::exists(pc_->lockDir()));
  std::ifstream f(pc_->statePath(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), encodeSyncState(st));
}

TEST_F(SavesStatusE2E, BadInput) {
  // No slug, too many arguments, an option, and slugs with characters or forms that are not
  // accepted. All end in the same usage line on standard error, with nothing on standard output.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"saves", "status"}, {"saves", "status", "a:b"}, {"saves", "status", "."},
           {"saves", "status", "-x"}, {"saves", "status", "a", "b"}, {"saves", "status", "a/b"}}) {
    KivRun r = pc_->home().run(args);
    EXPECT_EQ(r.err, "error: usage: kiv saves status SLUG\n") << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }

  // A corrupt state file is named and left alone.
  fs::create_directories(fs::path(pc_->statePath()).parent_path());
  {
    std::ofstream(pc_->statePath(), std::ios::binary) << "{broken";
  }
  KivRun r = pc_->status();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: corrupt sync state " + KivHome::kivPath(pc_->statePath()) + ": ")) << r.err;
  // The first newline is also the last character, so the error is exactly one line, whatever the
  // parser's own message says.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(r.status, 1);
  std::ifstream f(pc_->statePath(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "{broken");
  // Without this the corrupt file could still end the command with its own error, and the checks
  // of the server's answers below would not test what they mean to.
  fs::remove(pc_->statePath());

  // An answer of the wrong shape is one line.
  ASSERT_TRUE(server_->control().injectFault(
      {{"method", "GET"}, {"path", "/v1/apps/demo-game/saves/metadata"}, {"body", Json::array({1, 2})}}));
  r = pc_->status();
  EXPECT_EQ(r.err, "error: read the save metadata of demo-game: expected an object, got array\n");
  EXPECT_EQ(r.out, "");
  // The answer is a valid object that lacks the id. Without an id kiv can't tell which account's
  // state to read, so it stops with an error.
  ASSERT_TRUE(server_->control().injectFault(
      {{"method", "GET"}, {"path", "/v1/me"}, {"body", {{"username", "alice"}}}}));
  r = pc_->status();
  EXPECT_EQ(r.err, "error: identify the account: the server returned no id\n");
  EXPECT_EQ(r.out, "");

  // Not signed in.
  KivHome fresh;
  // This home never ran a login. Its address points to the working test server, so the error is
  // about the missing credentials and not about the connection.
  fresh.set("KIV_API_BASE", server_->baseURL());
  r = fresh.run({"saves", "status", "demo-game"});
  EXPECT_EQ(r.err, "error: no stored credentials — run `kiv login` first\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kiv::e2e
