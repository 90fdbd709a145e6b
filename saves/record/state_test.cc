/*
 * Checks the sync state's text format, its file locations, the staleness rules and the move from
 * older layouts, and at the end how a restore journal file is read. The plain tests work on values
 * in memory. The StateStore fixture sets up a temporary root and a server whose two spellings
 * differ, so that every layout has its own path; its tests put files at those paths, call the
 * store and look at what is left on disk. Expected texts are written out in full, so a change in
 * format shows up as a failure.
 */
#include <gtest/gtest.h>

#include "base/config.h"
#include "base/path.h"
#include "base/sha256.h"
#include "localfs/durable.h"
#include "localfs/testing/env.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"
#include "saves/record/journal.h"
#include "saves/record/owner.h"
#include "saves/record/state.h"

namespace kiv {
namespace {

using localfs::testing::readFile;
using localfs::testing::ScopedEnv;
using localfs::testing::TempDir;
using localfs::testing::writeFile;

// As long as a hex sha256, and unlike kSHA, so a swapped fingerprint and cloud sha would show.
const std::string kFP = std::string(64, 'f');
const std::string kSHA = std::string(64, 'a');

// Grows one state step by step: absent fingerprint, empty fingerprint, then every written field
// set. The first two texts differ only in null against "".
TEST(SyncStateFile, EncodeWritesTheKeysInOrder) {
  syncState st;
  EXPECT_EQ(encodeSyncState(st), "{\n  \"server_sha256\": \"\",\n  \"local_fp\": null\n}");
  st.LocalFP = "";
  EXPECT_EQ(encodeSyncState(st), "{\n  \"server_sha256\": \"\",\n  \"local_fp\": \"\"\n}");

  // The angle brackets show that the state file escapes HTML characters, unlike the text declHash
  // works on.
  st.ServerSHA256 = "s<1>";
  st.LocalFP = "fp";
  // 1714564800 seconds is 12:00 UTC on 2024-05-01. The offset of 7200 seconds makes it 14:00 at
  // +02:00, and the fraction .123 is written without trailing zeros.
  st.PendingUpload = pendingUpload{"saves/k", "sha", 42, timeFromUnixNanos(1714564800123000000, 7200)};
  st.SkippedRoots = {"{INSTALL_DIR}"};
  st.DeclHash = "dh";
  EXPECT_EQ(encodeSyncState(st),
            "{\n  \"server_sha256\": \"s\\u003c1\\u003e\",\n  \"local_fp\": \"fp\",\n  \"pending_upload\": {\n"
            "    \"s3_key\": \"saves/k\",\n    \"sha256\": \"sha\",\n    \"size_bytes\": 42,\n"
            "    \"issued_at\": \"2024-05-01T14:00:00.123+02:00\"\n  },\n  \"skipped_roots\": [\n"
            "    \"{INSTALL_DIR}\"\n  ],\n  \"decl_hash\": \"dh\"\n}");
  // The round trip compares whole states. It holds because legacyIncomplete is empty here; that
  // field is never written, so a set one would be lost.
  auto back = decodeSyncState(encodeSyncState(st));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, st);
}

// The base_sha256 rows cover the fallback: "old" is used when server_sha256 is missing or null,
// but a present "" wins. The error rows cover a wrong type at each level, from the whole text down
// to a field of the pending upload.
TEST(SyncStateFile, DecodeTable) {
  struct Case {
    std::string text;
    std::string server;
    std::optional<std::string> fp;
    std::string incomplete;
    // Empty when the text must decode; otherwise the whole message, compared exactly.
    std::string err;
  } cases[] = {
      {"{}", "", std::nullopt, "", ""},
      {"null", "", std::nullopt, "", ""},
      {R"({"base_sha256":"old"})", "old", std::nullopt, "", ""},
      {R"({"base_sha256":"old","server_sha256":null})", "old", std::nullopt, "", ""},
      {R"({"base_sha256":"old","server_sha256":""})", "", std::nullopt, "", ""},
      {R"({"server_sha256":"new","base_sha256":"old","local_fp":""})", "new", "", "", ""},
      {R"({"local_fp":"x","incomplete":"half","whatever":[1,2]})", "", "x", "half", ""},
      {R"({"local_fp":3})", "", std::nullopt, "",
       "json: cannot unmarshal number into field \"local_fp\" of type string"},
      {R"({"skipped_roots":"{HOME}"})", "", std::nullopt, "",
       "json: cannot unmarshal string into field \"skipped_roots\" of type []string"},
      {R"({"pending_upload":{"size_bytes":"1"}})", "", std::nullopt, "",
       "json: cannot unmarshal string into field \"size_bytes\" of type int64"},
      {"[]", "", std::nullopt, "", "json: cannot unmarshal array into the sync state"},
      {"{", "", std::nullopt, "", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto st = decodeSyncState(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().message(), c.err) << c.text;
      continue;
    }
    ASSERT_TRUE(st) << c.text << ": " << st.error().message();
    EXPECT_EQ(st->ServerSHA256, c.server) << c.text;
    // Compares optionals, so an absent fingerprint and "" don't pass for each other.
    EXPECT_EQ(st->LocalFP, c.fp) << c.text;
    EXPECT_EQ(st->legacyIncomplete, c.incomplete) << c.text;
  }
}

TEST(SyncStateFile, FolderIsTheHashOfServerAndAccount) {
  EXPECT_EQ(stateDirIn("root", "s", "a"), nativepath::join("root", hexDigest(sha256("s\na")).substr(0, 32)));
  // The keys are "s\na" and "s\na\n": the separator is added even for an empty account, so the two
  // folders differ.
  EXPECT_NE(stateDirIn("root", "s", "a"), stateDirIn("root", "s\na", ""));
}

// Each row gives the exact JSON text that must be hashed. Comparing with the hash of that text
// pins down quoting and spacing, which a bare digest would not explain on failure.
TEST(SyncStateFile, DeclHashQuoting) {
  auto hashOf = [](std::string_view text) { return hexDigest(sha256(text)); };
  struct Case {
    std::vector<std::string> paths;
    std::string text;
  } cases[] = {
      {{}, "[]"},
      {{"{APPDATA}/G/**"}, R"(["{APPDATA}/G/**"])"},
      {{"a\tb", "c\"d\\e"}, R"(["a\tb","c\"d\\e"])"},
      {{std::string("\x01\x7f", 2)}, std::string("[\"\\u0001\x7f\"]")},
      {{"\n\r\b\f"}, R"(["\n\r\b\f"])"},
      // Non-ASCII and the line separators stay as their UTF-8 bytes; HTML
      // characters are not escaped; a bad byte becomes U+FFFD.
      {{"é\u2028<&>"}, "[\"é\u2028<&>\"]"},
      {{"a\xff"}, "[\"a\xef\xbf\xbd\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(declHash(c.paths), hashOf(c.text)) << c.text;
  // The order of the paths is part of the declaration.
  EXPECT_NE(declHash({"a", "b"}), declHash({"b", "a"}));
}

// The staleness checks look only at tok and at whether root is set, so the root's name and path
// here are arbitrary.
savePattern pattern(std::string tok, bool reachable) {
  savePattern p;
  p.tok = std::move(tok);
  p.src = p.tok + "/G/**";
  if (reachable) p.root = saveRoot{"X", "/x"};
  return p;
}

// Starts from a fresh baseline and changes one input at a time, so each reason can be traced to a
// single cause.
TEST(SyncStateFile, Staleness) {
  saveMetadata meta;
  meta.SavePaths[std::string(nativeOSKey)] = {"{HOME}/G/**"};
  syncState st = baseline(meta, kSHA, kFP, {"{INSTALL_DIR}"});
  EXPECT_EQ(st.DeclHash, declHash({"{HOME}/G/**"}));
  EXPECT_FALSE(st.PendingUpload);

  // The install folder is still out of reach: the baseline covers it.
  std::vector<savePattern> unreachable{pattern("{INSTALL_DIR}", false), pattern("{INSTALL_DIR}", false)};
  // Both checks pass: the skipped root has no reachable pattern, and the declaration hash matches
  // the baseline's.
  EXPECT_EQ(staleReason(st, unreachable, meta), "");
  // Reachable now (or no longer declared): stale.
  std::vector<savePattern> reachable{pattern("{INSTALL_DIR}", true)};
  EXPECT_EQ(staleSkipped(st, reachable), std::vector<std::string>{"{INSTALL_DIR}"});
  EXPECT_EQ(staleReason(st, reachable, meta),
            "the last pull here skipped the cloud save's files under {INSTALL_DIR}, so the local saves don't cover "
            "the cloud save");
  // With no patterns at all the token is no longer declared, which counts as stale just like a
  // reachable one.
  EXPECT_EQ(staleSkipped(st, {}), std::vector<std::string>{"{INSTALL_DIR}"});

  // {USERPROFILE} and {HOME} are one root.
  st.SkippedRoots = {"{USERPROFILE}", "{APPDATA}"};
  // "{USERPROFILE}" and "{HOME}" both normalise to "HOME", which is unreachable, so it is not
  // reported. "{APPDATA}" has no pattern and is.
  EXPECT_EQ(staleSkipped(st, {pattern("{HOME}", false)}), std::vector<std::string>{"{APPDATA}"});

  // Another declaration, or none recorded.
  st.SkippedRoots.clear();
  // Reached only because the skipped roots were cleared above; otherwise their message would come
  // first.
  const std::string changed =
      "the save paths changed since the last sync here (or that sync didn't record them), so the local saves may "
      "not cover the cloud save";
  saveMetadata other = meta;
  other.SavePaths[std::string(nativeOSKey)] = {"{HOME}/G/*.sav"};
  EXPECT_EQ(staleReason(st, {}, other), changed);
  st.DeclHash.clear();
  // An empty hash gives the same message even though the declaration itself is unchanged.
  EXPECT_EQ(staleReason(st, {}, meta), changed);
  // Without a baseline nothing is stale.
  EXPECT_EQ(staleReason(syncState{}, {}, other), "");
}

// A state root with the files of one slug in every layout.
class StateStore : public ::testing::Test {
 protected:
  // The capitals and the explicit port make the normalised server differ from the older spelling,
  // so stateSources lists two per-user paths. KIV_API_BASE has to be set as well, because the
  // older spelling comes from the API base in use, not from the server argument.
  void SetUp() override {
    env.set("KIV_API_BASE", "HTTPS://Kiv.Example:443/");
    server = normalizeServer("HTTPS://Kiv.Example:443/");
  }
  stateSourcePaths paths() const { return stateSources(root(), server, "acct-1", "player", "MyGame"); }
  std::string root() const { return dir.path(); }
  // Creates the parent folder first, since the account folders don't exist in a fresh root. An
  // Error that tests true is a failure, hence ASSERT_FALSE; it ends only this helper, not the test
  // that called it.
  void put(const std::string& path, std::string_view text) {
    ASSERT_FALSE(localfs::mkdirAllDurable(nativepath::dir(path), 0700));
    ASSERT_FALSE(writeFile(path, text));
  }
  bool exists(const std::string& path) const { return static_cast<bool>(platform::lstat(path)); }
  // The default handler is empty, so a legacy marker makes the migration fail.
  Result<syncState> migrate(const incompleteHandler& h = nullptr) {
    return migrateSyncStateIn(root(), server, "acct-1", "player", h, "MyGame");
  }

  TempDir dir;
  ScopedEnv env;
  std::string server;
};

// Pins the order of the per-user paths as well as their names, because that order decides which
// file wins.
TEST_F(StateStore, Sources) {
  stateSourcePaths p = paths();
  EXPECT_EQ(server, "https://kiv.example");
  EXPECT_EQ(p.current, nativepath::join(stateDirIn(root(), server, "acct-1"), "MyGame.json"));
  EXPECT_EQ(p.legacy, (std::vector<std::string>{
                          nativepath::join(stateDirIn(root(), server, "player"), "MyGame.json"),
                          nativepath::join(stateDirIn(root(), "HTTPS://Kiv.Example:443", "player"), "MyGame.json")}));
  EXPECT_EQ(p.flat, nativepath::join(root(), "MyGame.json"));
  // No user name, or one equal to the id: no legacy files; a legacy server
  // equal to the normalised one is listed once.
  EXPECT_TRUE(stateSources(root(), server, "acct-1", "", "MyGame").legacy.empty());
  EXPECT_TRUE(stateSources(root(), server, "acct-1", "acct-1", "MyGame").legacy.empty());
  // The base now normalises and spells alike, so both rounds give the same path and one entry is
  // left.
  env.set("KIV_API_BASE", "https://kiv.example/");
  EXPECT_EQ(stateSources(root(), server, "acct-1", "player", "MyGame").legacy.size(), 1u);
}

// Compares the file's bytes with the encoder's text, then reads it back through the full search.
TEST_F(StateStore, WriteThenRead) {
  syncState st;
  st.ServerSHA256 = kSHA;
  st.LocalFP = kFP;
  ASSERT_FALSE(writeSyncStateIn(root(), server, "acct-1", "MyGame", st));
  auto text = readFile(paths().current);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, encodeSyncState(st));
  auto back = readSyncStateIn(root(), server, "acct-1", "player", "MyGame");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, st);
  // The slug is used as typed: another spelling is another file (where
  // the file system tells the two apart).
  if (!kWindows) {
    // The other spelling gets no error, only an empty state: no layout holds a file for it.
    back = readSyncStateIn(root(), server, "acct-1", "player", "mygame");
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->hasBaseline());
  }

  // A folder where the state folder should be is refused.
  put(nativepath::join(root(), "blocker"), "x");
  // The root given here is a plain file, so no account folder can be made below it.
  Error err = writeSyncStateIn(nativepath::join(root(), "blocker"), server, "acct-1", "MyGame", st);
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(err, localfs::errNotRealDir)) << err.message();
}

// Adds files from the lowest precedence to the highest and reads after each step, so each answer
// shows the new file taking over from those already there.
TEST_F(StateStore, ReadPrefersCurrentThenLegacyThenFlat) {
  stateSourcePaths p = paths();
  put(p.flat, R"({"server_sha256":"flat","local_fp":"flatfp","decl_hash":"d"})");
  auto st = readSyncStateIn(root(), server, "acct-1", "player", "MyGame");
  ASSERT_TRUE(st);
  // The fields not named keep their defaults, so this also proves that the flat file's fingerprint
  // and hash were dropped.
  EXPECT_EQ(*st, (syncState{.ServerSHA256 = "flat"}));
  // Only the second per-user path has content; the empty first one must be passed over, not end
  // the search.
  put(p.legacy[1], R"({"server_sha256":"legacy2","local_fp":"fp2"})");
  put(p.legacy[0], "");  // empty: absent
  st = readSyncStateIn(root(), server, "acct-1", "player", "MyGame");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ServerSHA256, "legacy2");
  EXPECT_EQ(st->LocalFP, "fp2");
  // An empty object is a found file, so the older values no longer show through.
  put(p.current, "{}");
  st = readSyncStateIn(root(), server, "acct-1", "player", "MyGame");
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, syncState{});
  // Reading never moved anything.
  EXPECT_TRUE(exists(p.flat) && exists(p.legacy[1]));

  // A corrupt current file is an error that names it.
  put(p.current, "{not json");
  st = readSyncStateIn(root(), server, "acct-1", "player", "MyGame");
  ASSERT_FALSE(st);
  // Only the start is compared: the path, then the beginning of the decoder's own message.
  EXPECT_TRUE(st.error().message().starts_with("corrupt sync state " + p.current + ": invalid character"))
      << st.error().message();
  // The corrupt file is left byte for byte, so it can still be mended by hand.
  EXPECT_EQ(*readFile(p.current), "{not json");
}

// Each row places files in some layouts, migrates without a handler, then checks the result, the
// current file and which old files remain.
TEST_F(StateStore, MigrationTable) {
  struct Case {
    std::string name;
    std::string current, legacy0, legacy1, flat;  // "-": no file
    std::string wantCurrent;                      // the current file afterwards; "-": none
    std::vector<bool> remaining;                  // legacy0, legacy1, flat still there
    // Looked for inside the message rather than compared whole, because the corrupt-state message
    // contains a temporary path.
    std::string err;
  } cases[] = {
      {"nothing anywhere", "-", "-", "-", "-", "-", {false, false, false}, ""},
      {"flat moves with its cloud sha alone", "-", "-", "-",
       R"({"server_sha256":"s","local_fp":"f","decl_hash":"d","skipped_roots":["{HOME}"]})",
       "{\n  \"server_sha256\": \"s\",\n  \"local_fp\": null\n}", {false, false, false}, ""},
      {"first legacy wins whole; later ones stay", "-", R"({"server_sha256":"l0","local_fp":"f0"})",
       R"({"server_sha256":"l1"})", R"({"server_sha256":"flat"})",
       "{\n  \"server_sha256\": \"l0\",\n  \"local_fp\": \"f0\"\n}", {false, true, true}, ""},
      {"a zero-byte current file counts as absent", "", "-", R"({"base_sha256":"b"})", "-",
       "{\n  \"server_sha256\": \"b\",\n  \"local_fp\": null\n}", {false, false, false}, ""},
      {"a current {} is found; legacy copies are dropped, the flat file stays", "{}",
       R"({"server_sha256":"l0"})", "-", R"({"server_sha256":"flat"})", "{}", {false, false, true}, ""},
      {"an unreadable legacy file beside a current one stays", "{}", "{broken", "-", "-", "{}",
       {true, false, false}, ""},
      {"an unreadable candidate ends the migration", "-", "{broken", R"({"server_sha256":"l1"})", "-", "-",
       {true, true, false}, "corrupt sync state"},
      {"an incomplete marker without a handler changes nothing", "-", R"({"server_sha256":"l0","incomplete":"x"})",
       "-", "-", "-", {true, false, false}, "a legacy sync state marks an incomplete restore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A root of its own for each row, so files left by one can't be found by the next.
    TempDir fresh;
    stateSourcePaths p = stateSources(fresh.path(), server, "acct-1", "player", "MyGame");
    const std::string* texts[] = {&c.current, &c.legacy0, &c.legacy1, &c.flat};
    const std::string* where[] = {&p.current, &p.legacy[0], &p.legacy[1], &p.flat};
    for (int i = 0; i < 4; i++) {
      // "-" skips the file, while "" creates a zero-byte one; the migration must treat both as
      // absent.
      if (*texts[i] != "-") put(*where[i], *texts[i]);
    }
    auto st = migrateSyncStateIn(fresh.path(), server, "acct-1", "player", nullptr, "MyGame");
    if (!c.err.empty()) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.err), std::string::npos) << st.error().message();
    } else {
      ASSERT_TRUE(st) << st.error().message();
    }
    auto cur = readFile(p.current);
    if (c.wantCurrent == "-") {
      // When no current file is wanted, one may exist only if the row put it there itself.
      EXPECT_TRUE(!cur || c.current != "-") << "a current file appeared";
    } else {
      ASSERT_TRUE(cur);
      EXPECT_EQ(*cur, c.wantCurrent);
      // The state returned must match the file just written. Comparing encoded texts leaves
      // legacyIncomplete out, since the encoder doesn't write it.
      EXPECT_EQ(encodeSyncState(*st), encodeSyncState(*decodeSyncState(c.wantCurrent)));
    }
    EXPECT_EQ((std::vector<bool>{exists(p.legacy[0]), exists(p.legacy[1]), exists(p.flat)}), c.remaining);
  }
}

// Runs three migrations over the same root, each relying on what the one before left on disk.
TEST_F(StateStore, IncompleteMarkersGoToTheHandler) {
  stateSourcePaths p = paths();
  std::vector<std::string> seen;
  // Returns an empty Error, which means success, so the migration goes on to write and remove.
  incompleteHandler record = [&](std::string_view sha) {
    seen.emplace_back(sha);
    return Error();
  };
  put(p.legacy[1], R"({"server_sha256":"l1","incomplete":"half"})");
  auto st = migrate(record);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen, std::vector<std::string>{"half"});
  // The marker has been handed over, so neither the returned state nor the new file carries it any
  // longer.
  EXPECT_EQ(st->legacyIncomplete, "");
  EXPECT_EQ(*readFile(p.current), "{\n  \"server_sha256\": \"l1\",\n  \"local_fp\": null\n}");

  // Beside a current file: the legacy copy's marker still counts, and the
  // current file's own marker is returned for the session to handle.
  put(p.current, R"({"server_sha256":"c","incomplete":"mine"})");
  put(p.legacy[0], R"({"incomplete":"old"})");
  st = migrate(record);
  ASSERT_TRUE(st);
  // "old" arrives, but "mine" doesn't: a current file's marker never goes through the handler.
  EXPECT_EQ(seen, (std::vector<std::string>{"half", "old"}));
  EXPECT_EQ(st->legacyIncomplete, "mine");
  EXPECT_FALSE(exists(p.legacy[0]));

  // A failing handler leaves everything as it was.
  platform::removeFile(p.current).ignore();
  put(p.flat, R"({"server_sha256":"f","incomplete":"flat"})");
  // The handler runs before anything is written, so its error must leave the flat file in place
  // and create no current one.
  st = migrate([](std::string_view) { return newError("journal broke"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "journal broke");
  EXPECT_TRUE(exists(p.flat));
  EXPECT_FALSE(exists(p.current));
}

// Text that can't be used, even an empty file, still counts as a journal that is present, only
// without a sha. A "rebind_to" key makes the file count as no journal, even when its value is
// null.
TEST(RestoreJournalFile, ReadTable) {
  TempDir dir;
  std::string path = dir.join("mygame.restoring");
  struct Case {
    std::string text;  // "-": no file
    bool present;
    std::string sha;
  } cases[] = {
      {"-", false, ""},
      {R"({"cloud_sha":"abc","started_at":"2024-05-01T12:00:00Z"})", true, "abc"},
      {"not json", true, ""},
      {"", true, ""},
      {R"({"cloud_sha":7})", true, ""},
      {R"({"cloud_sha":"abc","rebind_to":{"account":"x"}})", false, ""},
      {R"({"cloud_sha":"abc","rebind_to":null})", false, ""},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file; the error for a missing one doesn't matter.
    platform::removeFile(path).ignore();
    if (c.text != "-") {
      ASSERT_FALSE(writeFile(path, c.text));
    }
    auto j = readJournalFile(path);
    // Bad content is not an error at this level; it shows only in present and the sha.
    ASSERT_TRUE(j) << c.text;
    EXPECT_EQ(j->present, c.present) << c.text;
    EXPECT_EQ(j->journal.CloudSHA, c.sha) << c.text;
  }
  // The empty third field leaves no key in the text.
  EXPECT_EQ(encodeJournal({"abc", "2024-05-01T12:00:00Z", ""}),
            R"({"cloud_sha":"abc","started_at":"2024-05-01T12:00:00Z"})");
  // A folder in its place can't be read: an error, never "no journal".
  platform::removeFile(path).ignore();
  // A folder exists but can't be read as a file, which must stay distinct from a missing journal.
  ASSERT_FALSE(platform::mkdir(path, 0700));
  EXPECT_FALSE(readJournalFile(path));
}

}  // namespace
}  // namespace kiv
