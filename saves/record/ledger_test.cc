/*
 * These tests follow a save pattern through its life in the account ledger: encoded and
 * normalised, compiled for matching, written to disk, read back, then changed by claims and by
 * narrowing. The first group works on plain values; the rest share the LedgerDir fixture, which
 * gives each test its own lock folder. Expectations are mostly on the exact bytes of the ledger,
 * because the code must leave the file alone when it refuses or has nothing to change. Tests about
 * waiting hold the real account lock and drive time through fakeWaiter, so they don't really
 * sleep.
 */
#include "saves/record/ledger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "localfs/durable.h"
#include "localfs/locks.h"
#include "localfs/testing/env.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"
#include "platform/host.h"

namespace kiv {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the pattern's own
// namespace and outside the unnamed one below. Failures then show the pattern as JSON.
void PrintTo(const ledgerPattern& p, std::ostream* os) {
  *os << p.canonical();
}

namespace {

namespace fs = std::filesystem;
using localfs::testing::readFile;
using localfs::testing::writeFile;
using P = ledgerPattern;
using PL = std::vector<ledgerPattern>;

const saveOwner kOwner{"http://127.0.0.1:8080", "acc-1"};

// ---- encoding -------------------------------------------------------------------

TEST(LedgerPattern, CanonicalAndNamespace) {
  // The C++ literal holds one backslash, which JSON doubles. "ci" is written only when true, as
  // the last expectation shows by its absence.
  P p{"C:\\Saves", "MyGame/**", true};
  EXPECT_EQ(p.canonical(), R"({"root":"C:\\Saves","glob":"MyGame/**","ci":true})");
  // A fixed literal, so that a change to how the id is derived, or to the canonical text, doesn't
  // pass unnoticed.
  EXPECT_EQ(p.namespaceID(), "6167b1783e31");
  EXPECT_EQ((P{"/s", "a", false}).canonical(), R"({"root":"/s","glob":"a"})");
}

TEST(LedgerPattern, StringStyles) {
  // The pattern's own form copies what canonical JSON escapes: bad UTF-8
  // and the line separators; both write <, >, & and DEL as they are.
  struct {
    // The raw input, then the expected text from appendJSONString, then the expected text from
    // canonicalJSON. The two differ in the bad UTF-8 row and the separator row.
    std::string in, pattern, canonical;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"<>&\x7f", "\"<>&\x7f\"", "\"<>&\x7f\""},
      {"x\xffy", "\"x\xffy\"", R"("x\ufffdy")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"é", "\"é\"", "\"é\""},
  };
  for (const auto& c : cases) {
    std::string out;
    // Appends and doesn't clear, so out has to be fresh for each case.
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.pattern) << c.in;
    // canonicalJSON takes a whole record, so the string travels in the server member while the
    // other members stay constant.
    machineAccount a{c.in, "id", {}};
    EXPECT_EQ(canonicalJSON(a), R"({"server":)" + c.canonical + R"(,"account_id":"id","apps":{}})") << c.in;
  }
}

TEST(Ledger, EncodeAccount) {
  accountApps apps;
  apps["mygame"].Patterns = {{"C:\\Users\\Player\\AppData\\Roaming", "MyGame/**", true}};
  // Indexing alone creates the app. It must be encoded with an empty list, not left out.
  apps["empty"];
  // Four patterns go in and three come out: the two "/a" "x" entries merge into one with ci true,
  // and the "/z" globs swap into byte order. The apps too come out sorted by key, so "b" is first.
  apps["b"].Patterns = {{"/z", "b/*", false}, {"/a", "x", false}, {"/z", "a/**", false}, {"/a", "x", true}};
  EXPECT_EQ(encodeAccount("https://api.example.com", "u1", apps),
            R"({"server":"https://api.example.com","account_id":"u1","apps":{)"
            R"("b":{"patterns":[{"root":"/a","glob":"x","ci":true},{"root":"/z","glob":"a/**"},{"root":"/z","glob":"b/*"}]},)"
            R"("empty":{"patterns":[]},)"
            R"("mygame":{"patterns":[{"root":"C:\\Users\\Player\\AppData\\Roaming","glob":"MyGame/**","ci":true}]}}})");
  // With no apps the member is still written, as an empty object.
  EXPECT_EQ(encodeAccount("s", "a", {}), R"({"server":"s","account_id":"a","apps":{}})");
  switchJournal j{"https://h", "u2", "keep-local", "2026-01-02T03:04:05Z"};
  EXPECT_EQ(canonicalJSON(j), R"({"to_server":"https://h","to_account":"u2","mode":"keep-local","ts":"2026-01-02T03:04:05Z"})");
}

// A pattern's identity here is its root and glob. The ci flag isn't part of it: duplicates
// collapse into one, which folds if at least one of them did, wherever that one stood in the list.
TEST(Ledger, NormPatterns) {
  struct {
    const char* name;
    PL in, want;
  } cases[] = {
      {"empty stays an empty list", {}, {}},
      {"globs compare byte for byte",
       {{"/r", "mygame/**", false}, {"/r", "MyGame/**", false}},
       {{"/r", "MyGame/**", false}, {"/r", "mygame/**", false}}},
      {"a folding duplicate makes the kept one fold",
       {{"/r", "g/**", false}, {"/r", "g/**", true}, {"/r", "g/**", false}},
       {{"/r", "g/**", true}}},
      {"roots first, byte order", {{"D:\\A", "a", false}, {"C:\\Z", "z", false}},
       {{"C:\\Z", "z", false}, {"D:\\A", "a", false}}},
      {"then globs", {{"C:\\", "b/*", false}, {"C:\\", "a/**", false}},
       {{"C:\\", "a/**", false}, {"C:\\", "b/*", false}}},
      {"bytes above 0x7f sort last", {{"/\xc3\xa9", "g", false}, {"/z", "g", false}},
       {{"/z", "g", false}, {"/\xc3\xa9", "g", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(normPatterns(c.in), c.want) << c.name;
}

TEST(Ledger, Slugs) {
  // The keys are added out of order on purpose. Byte order puts "A" (0x41) before "a" (0x61) and
  // "b" (0x62), and the two-byte letter starting with 0xc3 last.
  machineAccount a;
  a.Apps["b"];
  a.Apps["A"];
  a.Apps["\xc3\xa9"];
  a.Apps["a"];
  EXPECT_EQ(a.slugs(), (std::vector<std::string>{"A", "a", "b", "\xc3\xa9"}));
}

// ---- patterns ---------------------------------------------------------------------

TEST(Ledger, CompileLedgerPattern) {
  // A root has to be absolute by the rules of the host, so the sample root and separator depend on
  // the platform.
  const std::string root = kWindows ? "C:\\Saves" : "/saves";
  const std::string sep = kWindows ? "\\" : "/";
  // Refused are a placeholder, relative or empty root, an empty glob, empty, "." and ".."
  // segments, a leading slash, and a wildcard in the first segment. The last rule means that a
  // compiled pattern names at least one fixed entry below its root.
  for (const P& bad : PL{{"{INSTALL_DIR}", "a/**", false},
                         {"relative", "a/**", false},
                         {"", "a", false},
                         {root, "", false},
                         {root, "a//b", false},
                         {root, "a/./b", false},
                         {root, "a/../b", false},
                         {root, "/a", false},
                         {root, "**", false},
                         {root, "**/a", false},
                         {root, "*.sav", false},
                         {root, "sa?e/x", false}}) {
    EXPECT_FALSE(compileLedgerPattern(bad).has_value()) << bad.Root << " " << bad.Glob;
  }
  struct {
    std::string glob;
    std::vector<std::string> lit, pre, suf;
    bool star;
  } cases[] = {
      {"MyGame/**", {"MyGame"}, {}, {}, true},
      {"a/b/*.sav", {"a", "b"}, {"*.sav"}, {}, false},
      {"a/**/x/*.sav", {"a"}, {}, {"x", "*.sav"}, true},
      {"a/s?/**/*.sav", {"a"}, {"s?"}, {"*.sav"}, true},
      {"a/b.sav", {"a", "b.sav"}, {}, {}, false},
  };
  for (const auto& c : cases) {
    auto pat = compileLedgerPattern({root, c.glob, true});
    ASSERT_TRUE(pat.has_value()) << c.glob;
    // Only the joint between root and glob uses the host's separator; the glob keeps its forward
    // slashes on Windows too.
    EXPECT_EQ(pat->src, root + sep + c.glob);
    ASSERT_TRUE(pat->root.has_value());
    // The root carries the fixed name "LEDGER" and tok stays empty, since a ledger root is a real
    // folder and not a placeholder.
    EXPECT_EQ(*pat->root, (saveRoot{"LEDGER", root}));
    EXPECT_EQ(pat->tok, "");
    EXPECT_TRUE(pat->ci);
    EXPECT_EQ(pat->lit, c.lit) << c.glob;
    EXPECT_EQ(pat->pre, c.pre) << c.glob;
    EXPECT_EQ(pat->suf, c.suf) << c.glob;
    EXPECT_EQ(pat->star, c.star) << c.glob;
  }
  // No doubled separator after a root that ends in one.
  auto top = compileLedgerPattern({root + sep, "g/**", false});
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->src, root + sep + "g/**");
}

// A temporary folder as the lock folder's home and as save roots.
class LedgerDir : public ::testing::Test {
 protected:
  // The real path is taken first because a temporary folder may itself lie behind a link, and
  // ledgerPatterns records resolved roots. accountStatus takes no folder argument, so LOCALAPPDATA
  // has to lead it to the same place as lockDir_.
  void SetUp() override {
    root_ = *platform::realPath(tmp_.path());
    lockDir_ = nativepath::join({root_, "local", "kiv", "locks"});
    env_.set("LOCALAPPDATA", nativepath::join(root_, "local"));
  }
  // Tests write relative paths with "/"; this turns them into absolute paths in the host's form.
  std::string at(std::string_view rel) const { return nativepath::join(root_, nativepath::fromSlash(rel)); }
  void file(std::string_view rel, std::string_view content = "x") {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel)) << content;
  }
  std::string ledgerPath() const { return nativepath::join(lockDir_, localfs::kAccountLedgerName); }
  std::string journalPath() const { return nativepath::join(lockDir_, localfs::kSwitchJournalName); }
  // A missing file gives a readable text instead of a failure here, so that the caller's
  // comparison fails and shows the reason.
  std::string ledgerText() const {
    auto t = readFile(ledgerPath());
    return t ? *t : "(missing: " + t.error().message() + ")";
  }
  // The lock folder doesn't exist after SetUp, so it is made here. An ASSERT ends only this
  // helper, not the test that called it.
  void putLedger(std::string_view text) {
    fs::create_directories(lockDir_);
    ASSERT_FALSE(writeFile(ledgerPath(), text));
  }
  void putJournal(std::string_view text) {
    fs::create_directories(lockDir_);
    ASSERT_FALSE(writeFile(journalPath(), text));
  }
  // The app's recorded patterns as the file has them now.
  PL recorded(const std::string& key) const {
    auto l = readAccountIn(lockDir_);
    EXPECT_TRUE(l && l->present);
    // Returns an empty list both for an app without patterns and for one that isn't recorded, so
    // comparing with PL{} doesn't tell the two apart.
    if (!l || !l->account.Apps.contains(key)) return {};
    return l->account.Apps.at(key).Patterns;
  }

  localfs::testing::TempDir tmp_;
  localfs::testing::ScopedEnv env_;
  std::string root_, lockDir_;
};

TEST_F(LedgerDir, LedgerPatterns) {
  fs::create_directories(at("roaming"));
  // DOCUMENTS is left without a value, and the home folder is never created on disk.
  saveContext ctx{"windows", {{"APPDATA", at("roaming")}, {"HOME", at("home")}}};
  std::vector<savePattern> pats;
  for (const char* d : {"{APPDATA}/MyGame/**", "{INSTALL_DIR}/saves/*.sav", "{DOCUMENTS}/My Games/x.sav",
                        "{APPDATA}/MyGame/**", "{HOME}/a/b"}) {
    pats.push_back(compileSavePattern(ctx, d));
  }
  // Five patterns give three. The repeated APPDATA one merges, and the DOCUMENTS one is dropped
  // because its root is unknown here. INSTALL_DIR stays as a placeholder and sorts last, since "{"
  // comes after "/" and the drive letters. A root that doesn't exist is still recorded, as home
  // shows. The windows context sets ci.
  EXPECT_EQ(ledgerPatterns(ctx, pats), (PL{{at("home"), "a/b", true},
                                           {at("roaming"), "MyGame/**", true},
                                           {"{INSTALL_DIR}", "saves/*.sav", true}}));

  // The root is recorded with its links resolved.
  if (platform::runningUnderWine()) GTEST_SKIP() << "Wine's links to folders look like real folders";
  Error err = platform::symlink(at("roaming"), at("link"));
  if (err) GTEST_SKIP() << "no symbolic links here: " << err.message();
  saveContext linked{"linux", {{"HOME", at("link")}}};
  // The link gives way to the folder it points to, and the linux context leaves ci off.
  EXPECT_EQ(ledgerPatterns(linked, {compileSavePattern(linked, "{HOME}/g/*")}), (PL{{at("roaming"), "g/*", false}}));
}

// ---- the files ----------------------------------------------------------------------

TEST_F(LedgerDir, ReadAccount) {
  // A missing file is a success with present false, so callers can tell a first run from a
  // failure.
  auto missing = readAccountIn(lockDir_);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->present);

  const std::string unreadable =
      "unreadable cloud save account file " + ledgerPath() + "; remove it to start over";
  // Both server and account_id must be non-empty strings, and the nested members must have the
  // right JSON type. One bad pattern makes the whole file unreadable; it isn't skipped.
  for (const char* bad : {"", "{", "not json", "[]", "\"x\"", R"({"server":"s"})", R"({"account_id":"a"})",
                          R"({"server":"","account_id":"a"})", R"({"server":5,"account_id":"a"})",
                          R"({"server":"s","account_id":"a","apps":[]})",
                          R"({"server":"s","account_id":"a","apps":{"g":{"patterns":{}}}})",
                          R"({"server":"s","account_id":"a","apps":{"g":{"patterns":[{"ci":"yes"}]}}})",
                          R"({"server":"s","account_id":"a","apps":{"g":{"patterns":[7]}}})"}) {
    putLedger(bad);
    auto r = readAccountIn(lockDir_);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), unreadable) << bad;
  }

  // Lenient: unknown keys ignored, null and missing members empty, keys
  // matched without regard to case; patterns come back normalised.
  putLedger(R"({"SERVER":"HTTP://H/","account_id":"a","extra":[1],"apps":{"G":{"patterns":null},)"
            R"("g":{"patterns":[{"root":"/z","glob":"b"},{"root":"/a","glob":"x"},{"root":"/a","glob":"x","ci":true}]},)"
            R"("n":null}})");
  auto r = readAccountIn(lockDir_);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->present);
  EXPECT_EQ(r->account.Server, "HTTP://H/");  // kept as stored
  EXPECT_EQ(r->account.AccountID, "a");
  // Case is ignored for the fixed member names, not for app keys: "G" and "g" stay two apps.
  EXPECT_EQ(r->account.slugs(), (std::vector<std::string>{"G", "g", "n"}));
  // The two "/a" entries merge and keep ci from the second one; "/z" moves behind them.
  EXPECT_EQ(r->account.Apps["g"].Patterns, (PL{{"/a", "x", true}, {"/z", "b", false}}));
  EXPECT_TRUE(r->account.Apps["G"].Patterns.empty());

  // Another read failure is the platform's own error.
  fs::remove(ledgerPath());
  // A folder in the file's place makes the read itself fail, before there is text to parse. The
  // message must then not advise the user to remove a damaged file.
  fs::create_directories(ledgerPath());
  auto dir = readAccountIn(lockDir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message().find("unreadable"), std::string::npos) << dir.error().message();
}

TEST_F(LedgerDir, WriteAndReadBack) {
  accountApps apps;
  apps["g"].Patterns = {{at("r"), "g/**", true}, {"{INSTALL_DIR}", "s", false}};
  // An Error is true when something failed, so ASSERT_FALSE here means that the write succeeded.
  // The lock folder doesn't exist yet; the write creates it.
  ASSERT_FALSE(writeAccountIn(lockDir_, "https://h", "u", apps));
  EXPECT_EQ(ledgerText(), encodeAccount("https://h", "u", apps));
  auto r = readAccountIn(lockDir_);
  ASSERT_TRUE(r && r->present);
  EXPECT_EQ(r->account.Apps, (accountApps{{"g", {normPatterns(apps["g"].Patterns)}}}));

  // A lock folder that can't be made fails as the folder creation does; a
  // failed write says what it was doing.
  std::ofstream(at("file")) << "x";
  // A regular file stands where the lock folder should be.
  Error mk = writeAccountIn(at("file"), "https://h", "v", apps);
  ASSERT_TRUE(mk);
  EXPECT_TRUE(is(mk, localfs::errNotRealDir)) << mk.message();
  fs::remove(ledgerPath());
  // A folder with something in it can't be replaced by a file, which makes the write fail on each
  // platform. The last check makes sure that the folder was not removed on the way.
  fs::create_directories(nativepath::join(ledgerPath(), "x"));
  Error err = writeAccountIn(lockDir_, "https://h", "v", apps);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("record the cloud save account: ")) << err.message();
  EXPECT_TRUE(fs::is_directory(ledgerPath()));
}

TEST_F(LedgerDir, ReadSwitchJournal) {
  auto none = readSwitchJournalIn(lockDir_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->present);
  // A damaged journal is not an error. Members that can't be read come back empty one by one: with
  // to_account 7 the account is lost but "keep-local" is kept.
  struct {
    const char* text;
    switchJournal want;
  } cases[] = {
      {R"({"to_server":"https://h","to_account":"u2","mode":"take-cloud","ts":"2026-01-02T03:04:05Z"})",
       {"https://h", "u2", "take-cloud", "2026-01-02T03:04:05Z"}},
      {"garbage", {}},
      {"", {}},
      {R"({"to_account":7,"mode":"keep-local"})", {"", "", "keep-local", ""}},
  };
  for (const auto& c : cases) {
    putJournal(c.text);
    auto r = readSwitchJournalIn(lockDir_);
    ASSERT_TRUE(r) << c.text;
    // present says only that the file exists, whatever it contains. Claims rely on this to stay
    // blocked by a damaged journal.
    EXPECT_TRUE(r->present) << c.text;
    EXPECT_EQ(r->journal.ToServer, c.want.ToServer) << c.text;
    EXPECT_EQ(r->journal.ToAccount, c.want.ToAccount) << c.text;
    EXPECT_EQ(r->journal.Mode, c.want.Mode) << c.text;
    EXPECT_EQ(r->journal.TS, c.want.TS) << c.text;
  }
}

// ---- claiming ---------------------------------------------------------------------------

const std::string kElsewhere =
    "cloud saves on this computer belong to kiv account acc-0 on http://other.example; to switch them to this "
    "account run `kiv saves switch-account` (or sign in as that account)";

TEST_F(LedgerDir, ClaimFirstThenAdd) {
  // The first sync writes the ledger, even without patterns.
  ASSERT_FALSE(claimAccount(lockDir_, kOwner, "Other", {}));
  // "Other" is recorded under its lower-case key.
  EXPECT_EQ(ledgerText(), R"({"server":"http://127.0.0.1:8080","account_id":"acc-1","apps":{"other":{"patterns":[]}}})");

  PL first{{"/r", "MyGame/**", false}, {"{INSTALL_DIR}", "s/*.sav", false}};
  ASSERT_FALSE(claimAccount(lockDir_, kOwner, "MyGame", first));
  EXPECT_EQ(recorded("mygame"), normPatterns(first));

  // A claim that adds nothing writes nothing: the file keeps a spelling
  // that the program would not write.
  std::string handWritten = ledgerText();
  // Puts a space after the opening brace: still valid JSON, but not what encodeAccount produces,
  // so a rewrite would show up as a lost space.
  handWritten.insert(1, " ");
  putLedger(handWritten);
  ASSERT_FALSE(claimAccount(lockDir_, kOwner, "mygame", {{"/r", "MyGame/**", false}}));
  EXPECT_EQ(ledgerText(), handWritten);

  // Later claims only add; a folding twin turns the pattern's folding on.
  ASSERT_FALSE(claimAccount(lockDir_, kOwner, "MYGAME", {{"/r", "MyGame/**", true}, {"/q", "n", false}}));
  // "/r" turns from ci false to true, "/q" is new, and the INSTALL_DIR pattern stays although this
  // claim didn't name it.
  EXPECT_EQ(recorded("mygame"),
            (PL{{"/q", "n", false}, {"/r", "MyGame/**", true}, {"{INSTALL_DIR}", "s/*.sav", false}}));
  EXPECT_EQ(recorded("other"), PL{});
}

TEST_F(LedgerDir, ClaimKeysAndServers) {
  // A hand-written key in capitals is kept but never matched; the stored
  // server is compared normalised and kept as stored.
  putLedger(R"({"server":"HTTP://127.0.0.1:8080/","account_id":"acc-1","apps":{"MyGame":{"patterns":[{"root":"/old","glob":"g"}]}}})");
  ASSERT_FALSE(claimAccount(lockDir_, kOwner, "MyGame", {{"/r", "g", false}}));
  // The new "mygame" entry doesn't take over the patterns of "MyGame", and the old key comes first
  // because "M" sorts before "m".
  EXPECT_EQ(ledgerText(),
            R"({"server":"HTTP://127.0.0.1:8080/","account_id":"acc-1","apps":{"MyGame":{"patterns":[{"root":"/old","glob":"g"}]},)"
            R"("mygame":{"patterns":[{"root":"/r","glob":"g"}]}}})");
  // Keys are lowered with the Unicode rule of every per-app name.
  ASSERT_FALSE(claimAccount(lockDir_, kOwner, "ÉPIC", {}));
  EXPECT_TRUE(readAccountIn(lockDir_)->account.Apps.contains("épic"));
}

TEST_F(LedgerDir, ClaimRefusals) {
  // The server is stored with capitals and a trailing slash, but the refusal names it in
  // normalised form, as kElsewhere has it. The damaged journal case uses this ledger too: both
  // would refuse the claim, and the journal's message must win.
  const std::string other = R"({"server":"HTTP://Other.Example/","account_id":"acc-0","apps":{}})";
  struct {
    const char* name;
    std::string ledger, journal;  // journal "-": none
    saveOwner owner;
    std::string want;
  } cases[] = {
      {"another account", R"({"server":"http://127.0.0.1:8080","account_id":"acc-0","apps":{}})", "-", kOwner,
       "cloud saves on this computer belong to kiv account acc-0 on http://127.0.0.1:8080; to switch them to this "
       "account run `kiv saves switch-account` (or sign in as that account)"},
      {"another server", other, "-", {"http://127.0.0.1:8080", "acc-0"}, kElsewhere},
      {"an unfinished switch", "", R"({"to_server":"http://h","to_account":"acc-2","mode":"take-cloud","ts":""})",
       kOwner,
       "a switch of this computer's cloud saves to account acc-2 didn't finish; run `kiv saves switch-account` "
       "again (as that account)"},
      {"a damaged journal still blocks", other, "{", kOwner,
       "a switch of this computer's cloud saves to account  didn't finish; run `kiv saves switch-account` again "
       "(as that account)"},
      {"an unreadable ledger", "{\"server\":\"\"}", "-", kOwner, "unreadable cloud save account file"},
  };
  for (const auto& c : cases) {
    // Clears both files, so that a journal from one case can't block the next.
    fs::remove_all(lockDir_);
    // An empty text stands for no ledger at all, not for an empty file.
    if (!c.ledger.empty()) putLedger(c.ledger);
    if (c.journal != "-") putJournal(c.journal);
    Error err = claimAccount(lockDir_, c.owner, "mygame", {{"/r", "g", false}});
    ASSERT_TRUE(err) << c.name;
    // Only the beginning is compared, since the message for an unreadable ledger goes on with a
    // path that differs on each run.
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want) << c.name;
    // The file is left byte for byte as it was (or not there at all).
    if (c.ledger.empty()) {
      EXPECT_FALSE(fs::exists(ledgerPath())) << c.name;
    } else {
      EXPECT_EQ(ledgerText(), c.ledger) << c.name;
    }
  }
}

// A waiter whose clock moves only when it sleeps, calling hook at each
// sleep; prints are collected.
struct fakeWaiter {
  // Starts at the clock's zero point, so t minus that point is the total time slept.
  std::chrono::steady_clock::time_point t{};
  std::vector<std::string> printed;
  // Does nothing by default, so it can be called without a check.
  std::function<void()> hook = [] {};
  // The functions hold a pointer to this object, so it must outlive the waiter and stay in place.
  localfs::LockWaiter get() {
    return {[this] { return t; },
            [this](std::chrono::milliseconds d) {
              // Time moves before the hook runs, so what the hook changes is seen at the next
              // attempt.
              t += d;
              hook();
            },
            [this](std::string_view line) { printed.emplace_back(line); }};
  }
};

TEST_F(LedgerDir, ClaimWaitsForTheAccountLock) {
  putLedger(R"({"server":"http://127.0.0.1:8080","account_id":"acc-1","apps":{}})");
  auto held = localfs::tryLockFileIn(lockDir_, localfs::kAccountLockName);
  // Two checks: that the attempt worked, and that it really got the lock.
  ASSERT_TRUE(held && *held);
  fakeWaiter w;
  Error err = claimAccount(lockDir_, kOwner, "g", {{"/r", "g", false}}, w.get());
  EXPECT_TRUE(is(err, localfs::errAccountBusy)) << err.message();
  EXPECT_EQ(err.message(), "another kiv save operation is running; try again");
  // The notice is printed once, however many sleeps the wait takes.
  EXPECT_EQ(w.printed, (std::vector<std::string>{std::string(localfs::kAccountWaitMessage)}));
  // The claim must use up the whole waiting time before it gives up.
  EXPECT_GE(w.t - std::chrono::steady_clock::time_point{}, localfs::accountLockWait);
  EXPECT_EQ(recorded("g"), PL{});

  // Once the holder lets go, the claim goes through.
  fakeWaiter w2;
  // Releases the lock during a sleep, after the claim has already failed to get it.
  w2.hook = [&] { held->release(); };
  ASSERT_FALSE(claimAccount(lockDir_, kOwner, "g", {{"/r", "g", false}}, w2.get()));
  EXPECT_EQ(recorded("g"), (PL{{"/r", "g", false}}));
}

TEST_F(LedgerDir, AccountStatus) {
  // Without a ledger nobody owns the saves yet, so nothing is blocked.
  EXPECT_EQ(accountStatus(kOwner.Server, kOwner.AccountID), "");
  putLedger(R"({"server":"HTTP://127.0.0.1:8080/","account_id":"acc-1","apps":{}})");
  EXPECT_EQ(accountStatus(kOwner.Server, kOwner.AccountID), "");
  putLedger(R"({"server":"http://other.example","account_id":"acc-0","apps":{}})");
  // The status is the claim's own refusal with "blocked: " in front, so the two texts can't drift
  // apart unnoticed.
  EXPECT_EQ(accountStatus(kOwner.Server, kOwner.AccountID), "blocked: " + kElsewhere);
  EXPECT_EQ(accountStatus("http://other.example", "acc-0"), "");
  putLedger("{");  // unreadable counts as absent
  EXPECT_EQ(accountStatus(kOwner.Server, kOwner.AccountID), "");
  // The damaged ledger is still there, but the journal blocks by its mere presence.
  putJournal("");
  EXPECT_EQ(accountStatus(kOwner.Server, kOwner.AccountID),
            "blocked: a switch of this computer's cloud saves to account  didn't finish; run `kiv saves "
            "switch-account` again (as that account)");
}

// ---- narrowing -----------------------------------------------------------------------------

TEST_F(LedgerDir, NarrowScopes) {
  file("full/g/slot1.sav");
  fs::create_directories(at("empty/g"));
  file("reserved-only/x.txt");  // outside the glob below
  file("local/kiv/locks/stray.sav");
  fs::create_directories(at("bare"));
  // The recorded patterns, one for each outcome. A pattern goes only if it isn't declared, its
  // root can be looked at, and no save file matches. Dropped are noFiles and onlyReserved. Kept
  // are withFiles, missingRoot (its drive may come back), starFirst (its glob doesn't compile) and
  // install (a placeholder has no folder to look in).
  const P current{at("cur"), "g/**", false};
  const P withFiles{at("full"), "g/**", false};
  const P noFiles{at("empty"), "g/**", false};
  const P missingRoot{at("unplugged"), "g/**", false};
  const P onlyReserved{at("local"), "kiv/**", false};
  const P starFirst{at("bare"), "**", false};
  const P install{"{INSTALL_DIR}", "s/*", false};
  const P foldedOld{at("bare"), "g/*", true};  // not covered by a non-folding twin
  accountApps apps;
  apps["g"].Patterns = {current, withFiles, noFiles, missingRoot, onlyReserved, starFirst, install, foldedOld};
  apps["h"].Patterns = {noFiles};
  ASSERT_FALSE(writeAccountIn(lockDir_, kOwner.Server, kOwner.AccountID, apps));

  testing::internal::CaptureStderr();
  const PL declared{current, {at("bare"), "g/*", false}};
  // The slug's capital "G" reaches the entry "g". narrowScopes returns nothing, so the test judges
  // it by the file and by what it prints.
  narrowScopes(lockDir_, kOwner, "G", declared);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(recorded("g"), normPatterns({current, withFiles, missingRoot, starFirst, install,
                                         {at("bare"), "g/*", false}}));
  // Its pattern is the very one dropped from "g", so narrowing must be limited to the named app.
  EXPECT_EQ(recorded("h"), (PL{noFiles}));  // other apps untouched

  // Nothing to drop: nothing written.
  std::string handWritten = ledgerText();
  handWritten.insert(1, " ");
  putLedger(handWritten);
  narrowScopes(lockDir_, kOwner, "g", declared);
  EXPECT_EQ(ledgerText(), handWritten);
}

TEST_F(LedgerDir, NarrowScopesLinkedRootIsNotPresent) {
  // The target has no files, so by its real path this pattern would be dropped, like noFiles
  // above.
  fs::create_directories(at("real/g"));
  Error err = platform::symlink(at("real"), at("link"));
  if (err) GTEST_SKIP() << "no symbolic links here: " << err.message();
  if (platform::runningUnderWine()) GTEST_SKIP() << "Wine's links to folders look like real folders";
  const P linked{at("link"), "g/**", false};
  // Records the link's own path. ledgerPatterns would have resolved it, so this stands for a
  // folder that became a link after it was recorded.
  ASSERT_FALSE(writeAccountIn(lockDir_, kOwner.Server, kOwner.AccountID, {{"g", {{linked}}}}));
  narrowScopes(lockDir_, kOwner, "g", {});
  EXPECT_EQ(recorded("g"), PL{linked});
}

TEST_F(LedgerDir, NarrowScopesQuietCases) {
  fs::create_directories(at("empty/g"));
  // Could be dropped in each case below, so an unchanged file shows that the owner, the journal or
  // the missing app stopped the narrowing.
  const P noFiles{at("empty"), "g/**", false};
  struct {
    const char* name;
    std::string ledger;
    bool journal;
  } cases[] = {
      {"another account", encodeAccount(kOwner.Server, "acc-0", {{"g", {{noFiles}}}}), false},
      {"an unfinished switch", encodeAccount(kOwner.Server, kOwner.AccountID, {{"g", {{noFiles}}}}), true},
      {"app not recorded", encodeAccount(kOwner.Server, kOwner.AccountID, {{"h", {{noFiles}}}}), false},
  };
  for (const auto& c : cases) {
    fs::remove_all(lockDir_);
    putLedger(c.ledger);
    // An empty journal is enough, since only its presence counts.
    if (c.journal) putJournal("");
    testing::internal::CaptureStderr();
    narrowScopes(lockDir_, kOwner, "g", {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(ledgerText(), c.ledger) << c.name;
  }
  fs::remove_all(lockDir_);
  narrowScopes(lockDir_, kOwner, "g", {});
  // Narrowing must not create a ledger where there was none.
  EXPECT_FALSE(fs::exists(ledgerPath()));
}

TEST_F(LedgerDir, NarrowScopesWarnsAndSucceeds) {
  // Unlike the quiet cases, a damaged ledger is reported, but only as a warning, and the file is
  // left for the user to remove.
  putLedger("{");
  testing::internal::CaptureStderr();
  narrowScopes(lockDir_, kOwner, "g", {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: could not record the save folders: unreadable cloud save account file " + ledgerPath() +
                "; remove it to start over\n");
  EXPECT_EQ(ledgerText(), "{");

  fs::create_directories(at("empty/g"));
  // The pattern can be dropped, so the unchanged text at the end proves that nothing is written
  // without the lock.
  const std::string ledger = encodeAccount(kOwner.Server, kOwner.AccountID, {{"g", {{{at("empty"), "g/**", false}}}}});
  putLedger(ledger);
  auto held = localfs::tryLockFileIn(lockDir_, localfs::kAccountLockName);
  ASSERT_TRUE(held && *held);
  fakeWaiter w;
  testing::internal::CaptureStderr();
  narrowScopes(lockDir_, kOwner, "g", {}, w.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: could not record the save folders: another kiv save operation is running; try again\n");
  EXPECT_EQ(ledgerText(), ledger);
}

TEST_F(LedgerDir, NarrowScopesDecidesAgainUnderTheLock) {
  // While narrowScopes waits for the lock, another process records a new
  // folder and another app, and one drop candidate's drive goes away: the
  // write keeps the first two and the unplugged folder.
  fs::create_directories(at("gone/g"));
  fs::create_directories(at("empty/g"));
  const P goneLater{at("gone"), "g/**", false};
  const P noFiles{at("empty"), "g/**", false};
  const P added{at("new"), "n", false};
  ASSERT_FALSE(writeAccountIn(lockDir_, kOwner.Server, kOwner.AccountID, {{"g", {{goneLater, noFiles}}}}));
  auto held = localfs::tryLockFileIn(lockDir_, localfs::kAccountLockName);
  ASSERT_TRUE(held && *held);
  fakeWaiter w;
  w.hook = [&] {
    // Once the lock is released, a further sleep must not repeat the changes below.
    if (!*held) return;
    fs::remove_all(at("gone"));
    // All changes are made before the release, so narrowScopes can't get the lock in between. This
    // write goes through while the lock is held, which leaves the locking to the callers of
    // writeAccountIn.
    ASSERT_FALSE(writeAccountIn(lockDir_, kOwner.Server, kOwner.AccountID,
                                {{"g", {{goneLater, noFiles, added}}}, {"h", {}}}));
    held->release();
  };
  narrowScopes(lockDir_, kOwner, "g", {}, w.get());
  // Only noFiles is dropped. goneLater could have been dropped before the wait, but its root is
  // missing now, so it stays.
  EXPECT_EQ(recorded("g"), normPatterns({goneLater, added}));
  // "h" was recorded during the wait; writing back a copy read before it would have lost that app.
  EXPECT_EQ(readAccountIn(lockDir_)->account.slugs(), (std::vector<std::string>{"g", "h"}));
}

}  // namespace
}  // namespace kiv
