/*
 * Tests the walk, mostly through collectFilesWith, on real folder trees, along with the listing
 * cache, on-disk spelling, reserved folders and the real-folder helpers. Each test builds its tree
 * under a fresh temporary root, makes a context whose roots point into it, and compares the
 * archive names and real paths it gets back. Many run with a "windows" or "linux" context whatever
 * the host, because folding follows the context and not the machine. Tests that need links or
 * unusual names ask first whether the host can provide them, and skip otherwise.
 */
#include "saves/locations/walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/config.h"
#include "base/path.h"
#include "localfs/durable.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "saves/locations/collect.h"
#include "saves/locations/folder_finders.h"
#include "saves/locations/realdirs.h"
#include "saves/locations/reserved.h"
#include "saves/locations/testing/env_guard.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Some cases need what a Windows disk (and Wine) can't give a test:
// names that are not UTF-8 and a case-sensitive folder; and symbolic links,
// which Windows makes only with a privilege or in developer mode. They are
// skipped there.

// A fresh temporary folder, removed afterwards, with helpers to build trees.
class SaveTree : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::makeTempDir("", "kiv-walk-");
    ASSERT_TRUE(dir) << dir.error().message();
    // The temporary folder may itself lie behind a link. Resolving it here lets tests compare
    // at(...) directly with the real paths the walk reports.
    root_ = *platform::realPath(*dir);
  }
  void TearDown() override { fs::remove_all(root_); }

  // rel spelled with "/", in the host's own form.
  std::string at(std::string_view rel) const { return nativepath::join(root_, rel); }
  void file(std::string_view rel, std::string_view content = "x") {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel)) << content;
  }
  void dir(std::string_view rel) { fs::create_directories(at(rel)); }
  // A symbolic link at linkPath; false (and a failure) when it can't be made.
  bool link(const std::string& target, const std::string& linkPath) {
    Error err = platform::symlink(target, linkPath);
    EXPECT_FALSE(err) << err.message();
    return !err;
  }
  // Why symbolic links can't be made here, or "" (a test skips on it).
  std::string noLinks() {
    // The probe is a dangling link, removed at once so that it can't show up in a listing or an
    // entry count of the test that follows.
    Error err = platform::symlink("nowhere", at("probe-link"));
    if (err) return "no symbolic links here: " + err.message();
    fs::remove(at("probe-link"));
    return "";
  }
  // Why links to folders can't be made or told from real folders here, or "".
  std::string noFolderLinks() {
    if (std::string why = noLinks(); !why.empty()) return why;
    if (platform::runningUnderWine()) return "Wine's links to folders look like real folders to its file calls";
    return "";
  }
  // Why fillers() can't fill a folder here, or "".
  std::string noFillers() {
    if (std::string why = noLinks(); !why.empty()) return why;
    if (platform::runningUnderWine()) return "under Wine the walk doesn't see links that lead nowhere";
    return "";
  }
  // n entries named <prefix><i> in rel that the walk lists but never takes
  // (symbolic links are cheap to make and count like any entry).
  void fillers(std::string_view rel, size_t n, std::string_view prefix = "f") {
    dir(rel);
    // Stops at the first link that fails, as link has already recorded the failure and thousands
    // of repeats would bury it.
    for (size_t i = 0; i < n; ++i) {
      if (!link("nowhere", at(std::string(rel) + "/" + std::string(prefix) + std::to_string(i)))) return;
    }
  }

  // A "windows" (folding) or "linux" context whose roots are folders here.
  // On "linux", XDG_CONFIG_HOME and XDG_DATA_HOME stand where APPDATA and
  // LOCALAPPDATA stand on "windows"; collect and names translate, so that
  // one table of cases serves both.
  saveContext context(std::string os) const {
    if (os == "linux") {
      return saveContext{os, {{"HOME", at("home")}, {"XDG_CONFIG_HOME", at("roaming")}, {"XDG_DATA_HOME", at("local")}}};
    }
    return saveContext{os, {{"HOME", at("home")}, {"APPDATA", at("roaming")}, {"LOCALAPPDATA", at("local")}}};
  }

  // Replaces from only at the start of s. A string that was already translated no longer starts
  // with the second prefix, so nested calls change it at most once.
  static std::string swap(std::string s, std::string_view from, std::string_view to) {
    if (s.starts_with(from)) s.replace(0, from.size(), to);
    return s;
  }

  Result<std::vector<saveFile>> collect(const saveContext& ctx, V paths, V reserved = {}) {
    if (ctx.osKey == "linux") {
      for (auto& p : paths) p = swap(swap(p, "{APPDATA}", "{XDG_CONFIG_HOME}"), "{LOCALAPPDATA}", "{XDG_DATA_HOME}");
    }
    return collectFilesWith({{ctx.osKey, std::move(paths)}}, ctx, std::move(reserved));
  }

  static V names(const std::vector<saveFile>& files) {
    V out;
    for (const auto& f : files) out.push_back(swap(swap(f.name, "XDG_CONFIG_HOME/", "APPDATA/"), "XDG_DATA_HOME/", "LOCALAPPDATA/"));
    return out;
  }

  // Absolute and free of links; at() builds the tests' paths from it.
  std::string root_;
};

// The pattern ** would cover everything under MyGame, yet neither the linked folder nor the linked
// file may bring in content from elsewhere. The files are created out of order to show that the
// result is sorted.
TEST_F(SaveTree, CollectsSortedAndSkipsLinks) {
  if (std::string why = noLinks(); !why.empty()) GTEST_SKIP() << why;
  file("roaming/MyGame/b.sav");
  file("roaming/MyGame/a.sav");
  file("roaming/MyGame/sub/c.sav");
  file("elsewhere/secret.txt");
  file("elsewhere/deeper/x.sav");
  ASSERT_TRUE(link(at("elsewhere"), at("roaming/MyGame/linkdir")));
  ASSERT_TRUE(link(at("elsewhere/secret.txt"), at("roaming/MyGame/link.sav")));
  for (std::string os : {"windows", "linux"}) {
    auto got = collect(context(os), {"{APPDATA}/MyGame/**"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(names(*got), (V{"APPDATA/MyGame/a.sav", "APPDATA/MyGame/b.sav", "APPDATA/MyGame/sub/c.sav"})) << os;
    EXPECT_EQ((*got)[2].path, at("roaming/MyGame/sub/c.sav"));
  }
}

// One tree against many pattern forms. In the second case ** also stands for no folder at all, so
// G/a.sav is found beside the deeper files. In the third, q1 is ruled out by p*, and p1/local by
// the literal part cloud. The last two name roots the context doesn't have, which yields no files
// and no error.
TEST_F(SaveTree, PatternShapes) {
  file("roaming/G/a.sav");
  file("roaming/G/a.dat");
  file("roaming/G/p1/cloud/x.sav");
  file("roaming/G/p1/local/y.sav");
  file("roaming/G/q1/cloud/z.sav");
  file("roaming/G/save.dat");
  struct Case {
    std::string decl;
    V want;
  };
  const std::vector<Case> cases = {
      {"{APPDATA}/G/*.sav", {"APPDATA/G/a.sav"}},
      {"{APPDATA}/G/**/*.sav",
       {"APPDATA/G/a.sav", "APPDATA/G/p1/cloud/x.sav", "APPDATA/G/p1/local/y.sav", "APPDATA/G/q1/cloud/z.sav"}},
      {"{APPDATA}/G/p*/cloud/**", {"APPDATA/G/p1/cloud/x.sav"}},
      {"{APPDATA}/G/save.dat", {"APPDATA/G/save.dat"}},
      {"{APPDATA}/G/missing.dat", {}},
      {"{APPDATA}/Missing/**", {}},
      {"{INSTALL_DIR}/G/**", {}},
      {"{DOCUMENTS}/G/**", {}},
  };
  for (const auto& c : cases) {
    auto got = collect(context("windows"), {c.decl});
    ASSERT_TRUE(got) << c.decl << ": " << got.error().message();
    EXPECT_EQ(names(*got), c.want) << c.decl;
  }
}

// A pattern without wildcards goes through the lstat branch of walk, which must refuse links and
// folders just as the listing branch does. Both are dropped silently, and only real.dat is left.
TEST_F(SaveTree, LiteralPatternTakesOnlyARegularFile) {
  if (std::string why = noLinks(); !why.empty()) GTEST_SKIP() << why;
  file("roaming/G/real.dat");
  ASSERT_TRUE(link(at("roaming/G/real.dat"), at("roaming/G/link.dat")));
  dir("roaming/G/folder.dat");
  auto got = collect(context("linux"), {"{APPDATA}/G/link.dat", "{APPDATA}/G/folder.dat", "{APPDATA}/G/real.dat"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(names(*got), (V{"APPDATA/G/real.dat"}));
}

// Both patterns cover a.sav, the first from the base G/s and the second from G. The file must
// appear once.
TEST_F(SaveTree, TwoPatternsOverOneFile) {
  file("roaming/G/s/a.sav");
  auto got = collect(context("linux"), {"{APPDATA}/G/s/*.sav", "{APPDATA}/G/**"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(names(*got), (V{"APPDATA/G/s/a.sav"}));
}

TEST_F(SaveTree, OneWalkReachingANameTwiceKeepsTheFirst) {
  if (kWindows) GTEST_SKIP() << "needs a case-sensitive folder";
  // {HOME}/AppData/** meets APPDATA's folder under two spellings; the
  // deeper root names both files APPDATA/G/a.sav under folding.
  saveContext ctx{"windows", {{"HOME", at("home")}, {"APPDATA", at("home/AppData/Roaming")}}};
  // In byte order ROAMING sorts before Roaming, since "O" comes before "o". The walk therefore
  // reaches this file first, and it is the one kept.
  file("home/AppData/ROAMING/G/a.sav");
  file("home/AppData/Roaming/G/a.sav");
  auto got = collectFilesWith({{"windows", {"{HOME}/AppData/**"}}}, ctx, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<saveFile>{{at("home/AppData/ROAMING/G/a.sav"), "APPDATA/G/a.sav"}}));
}

// The root itself may be a link, for instance when a user has moved the folder to another disk.
// The name still comes from the root's logical path, while the path to open goes through the
// link's target.
TEST_F(SaveTree, RootThroughALinkKeepsLogicalNamesAndRealPaths) {
  if (std::string why = noFolderLinks(); !why.empty()) GTEST_SKIP() << why;
  file("real-roaming/G/a.sav");
  ASSERT_TRUE(link(at("real-roaming"), at("roaming")));
  auto got = collect(context("linux"), {"{APPDATA}/G/**"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(names(*got), (V{"APPDATA/G/a.sav"}));
  EXPECT_EQ((*got)[0].path, at("real-roaming/G/a.sav"));
}

// Below the root a link is refused even when it is only a literal folder on the way to the base.
// Spelling correction stops at G because lstat doesn't see a folder there, and existingRealDirs
// then turns the link into an error, so the user isn't left with a silently empty result.
TEST_F(SaveTree, LinkAboveTheBaseIsRefused) {
  if (std::string why = noFolderLinks(); !why.empty()) GTEST_SKIP() << why;
  file("elsewhere/sub/a.sav");
  dir("roaming");
  ASSERT_TRUE(link(at("elsewhere"), at("roaming/G")));
  auto got = collect(context("windows"), {"{APPDATA}/G/sub/**"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "save path {APPDATA}/G/sub/**: refusing to use " + at("roaming/G") + ": not a real directory");
  EXPECT_TRUE(is(got.error(), localfs::errNotRealDir));
}

TEST_F(SaveTree, ReservedFoldersAndTempFilesAreNeverCollected) {
  // The lock folder and everything else reserved lie under LOCALAPPDATA here.
  reference::envGuard env;
  // The variables must be set before reservedDirs runs, because it looks the locations up when
  // called. The guard restores them even if an assertion ends the test early.
  ASSERT_FALSE(env.set("LOCALAPPDATA", at("local")));
  ASSERT_FALSE(env.set("XDG_CONFIG_HOME", at("local/config")));
  ASSERT_FALSE(env.set("XDG_DATA_HOME", at("local/data")));
  ASSERT_FALSE(env.set("XDG_STATE_HOME", at("local/state")));
  // The same folders as a Windows host finds them.
  ASSERT_FALSE(env.set("APPDATA", at("local/config")));
  auto knownLocal = localAppDataLookup;
  localAppDataLookup = [&]() -> Result<std::string> { return at("local/data"); };
  // The replacement lookup captures this test by reference, so it must be gone before the test
  // object is destroyed. A destructor does that on every way out, including a failed ASSERT.
  struct restore {
    decltype(knownLocal)& saved;
    ~restore() { localAppDataLookup = saved; }
  } restoreLookup{knownLocal};
  file("local/kiv/locks/_account.json");
  file("local/kiv/save-backups/x/a.sav");
  // Linux keeps new copies in the state folder (Windows has none).
  const bool stateRoot = !platform::userStateDir().value_or("").empty();
  if (stateRoot) file("local/state/kiv/save-backups/y/b.sav");
  file("local/config/kiv/saves-state/g.json");
  file("local/config/kiv/credentials.json");
  file("local/data/kiv/savesync/g/g.json");
  file("local/Game/.kiv-123.tmp");
  // This name is nine bytes long, one short of the ten a temporary name needs, so it counts as an
  // ordinary file and is expected in the result.
  file("local/Game/.kiv-.tmp");  // too short to be a temporary file
  file("local/Game/keep.sav");
  file("local/Game/.kiv-kept.json");
  V reserved = reservedDirs();
  EXPECT_NE(std::find(reserved.begin(), reserved.end(), at("local/kiv/locks")), reserved.end());
  for (std::string os : {"windows", "linux"}) {
    saveContext ctx = context(os);
    // With the install root set to local, the patterns below reach into the reserved folders. The
    // last one names a lock file directly, which checks the branch for literal patterns too.
    ctx.roots.push_back({"INSTALL_DIR", at("local")});  // an install folder covers everything
    auto got = collect(ctx, {"{INSTALL_DIR}/kiv/**", "{INSTALL_DIR}/Game/**", "{INSTALL_DIR}/config/**",
                             "{INSTALL_DIR}/data/**", "{INSTALL_DIR}/state/**", "{INSTALL_DIR}/kiv/locks/_account.json"},
                       reserved);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(names(*got), (V{"INSTALL_DIR/Game/.kiv-.tmp", "INSTALL_DIR/Game/keep.sav"})) << os;
  }
}

// Links are never taken as saves, but they still cost a read and so count towards the limit. The
// folder alone goes one entry over it, and the walk must fail instead of returning the two files.
TEST_F(SaveTree, EntryBudget) {
  if (std::string why = noFillers(); !why.empty()) GTEST_SKIP() << why;
  fillers("roaming/Big", maxWalkEntries - 1);
  file("roaming/Big/a.sav");
  file("roaming/Big/b.sav");  // 50001 entries
  auto got = collect(context("windows"), {"{APPDATA}/Big/**"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "save path {APPDATA}/Big/**: more than 50000 entries to look through; nothing was synced");
  EXPECT_NE(as<budgetError>(got.error()), nullptr);
}

TEST_F(SaveTree, CachedFolderIsNotChargedAgain) {
  if (std::string why = noFillers(); !why.empty()) GTEST_SKIP() << why;
  // 30000 entries in G and 25000 in G/sub: one pattern reading both would
  // run over the budget, so the second may only pay for G/sub.
  fillers("roaming/G", 30000);
  file("roaming/G/a.sav");
  fillers("roaming/G/sub", 25000);
  file("roaming/G/sub/b.sav");
  // The first pattern pays for G's 30002 entries and the second for the 25001 in G/sub. Each stays
  // under 50000, though together they come to 55003.
  auto got = collect(context("linux"), {"{APPDATA}/G/*.sav", "{APPDATA}/G/sub/*.sav"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(names(*got), (V{"APPDATA/G/a.sav", "APPDATA/G/sub/b.sav"}));
  // A single pattern over both folders has to pay for all 55003 entries itself, so it fails.
  auto again = collect(context("linux"), {"{APPDATA}/G/**"});
  ASSERT_FALSE(again);
  EXPECT_NE(as<budgetError>(again.error()), nullptr);

  dirCache cache({});
  size_t charged = 0, calls = 0;
  chargeFunc count = [&](size_t n) -> Error {
    charged += n;
    ++calls;
    return {};
  };
  ASSERT_TRUE(cache.entries(at("roaming/G"), count));
  EXPECT_EQ(charged, 30002u);  // 30000 fillers, a.sav and sub
  // 29 full batches hold 29696 entries and the 30th the remaining 306. The empty read that ends
  // the listing is not charged.
  EXPECT_EQ(calls, 30u);       // batches of 1024
  // The trailing slash must lead to the same cached listing, so the number of calls stays at 30.
  ASSERT_TRUE(cache.names(at("roaming/G") + "/", count));
  EXPECT_EQ(calls, 30u);
}

TEST_F(SaveTree, InvalidUTF8Names) {
  if (kWindows) GTEST_SKIP() << "needs names that are not UTF-8";
  file("roaming/G/ok.sav");
  file("roaming/G/bad\xff.dat");
  // The badly named file ends in .dat, so this pattern doesn't cover it and it does no harm.
  auto outside = collect(context("windows"), {"{APPDATA}/G/*.sav"});
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_EQ(names(*outside), (V{"APPDATA/G/ok.sav"}));
  // Now the pattern covers the bad name, and the whole collection fails rather than leave out a
  // file without a word.
  auto inside = collect(context("windows"), {"{APPDATA}/G/*"});
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(), "save path {APPDATA}/G/*: \"" + at("roaming/G/bad") +
                                          "\\xff.dat\" is not a UTF-8 name; nothing was synced");
  // A folder fails as soon as it could hold covered files. This one is empty, which shows that the
  // name is judged before the folder is entered.
  dir("roaming/H/sub\xfe");
  auto folder = collect(context("windows"), {"{APPDATA}/H/**"});
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message().find("\\xfe\" is not a UTF-8 name"), std::string::npos);
}

TEST_F(SaveTree, FileCountLimit) {
  file("roaming/G/f0.sav");
  // Hard links are regular files to the walk and cheap to make. Together with f0.sav there are now
  // maxSaveFiles + 1 names, one too many.
  for (size_t i = 1; i <= maxSaveFiles; ++i) {
    fs::create_hard_link(at("roaming/G/f0.sav"), at("roaming/G/f" + std::to_string(i) + ".sav"));
  }
  auto over = collect(context("linux"), {"{APPDATA}/G/**"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "more than 20000 save files");
  // Removing one name leaves f1 to f20000, exactly the limit, which must still pass. The content
  // remains reachable through the other links.
  fs::remove(at("roaming/G/f0.sav"));
  auto exact = collect(context("linux"), {"{APPDATA}/G/**"});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), maxSaveFiles);
}

TEST_F(SaveTree, WindowsSpellingOnACaseSensitiveDisk) {
  if (kWindows) GTEST_SKIP() << "needs a case-sensitive folder";
  file("roaming/MyGame/Slot/a.sav");
  // The literal folders mygame and slot are respelled from the disk, while *.SAV matches a.sav by
  // folding. The name and the path both show the spelling on disk, not the declared one.
  auto found = collect(context("windows"), {"{APPDATA}/mygame/slot/*.SAV"});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(names(*found), (V{"APPDATA/MyGame/Slot/a.sav"}));
  EXPECT_EQ((*found)[0].path, at("roaming/MyGame/Slot/a.sav"));
  // The "linux" context doesn't fold, so the declared folder is simply missing and the result is
  // empty, without an error.
  auto onLinux = collect(context("linux"), {"{APPDATA}/mygame/slot/*.SAV"});
  ASSERT_TRUE(onLinux);
  EXPECT_TRUE(onLinux->empty());

  // A second folder that equals mygame under folding makes the declaration ambiguous. The message
  // lists the candidates in byte order, which puts MYGAME before MyGame.
  file("roaming/MYGAME/b.sav");
  auto ambiguous = collect(context("windows"), {"{APPDATA}/mygame/**"});
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(), "save path {APPDATA}/mygame/**: " + at("roaming/mygame") +
                                             " is ambiguous here: MYGAME, MyGame: ambiguous spelling");
  EXPECT_TRUE(is(ambiguous.error(), errAmbiguousSpelling));
  // The exact spelling among several candidates wins.
  auto exact = collect(context("windows"), {"{APPDATA}/MyGame/**"});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(names(*exact), (V{"APPDATA/MyGame/Slot/a.sav"}));
}

// The entries are visited as a.sav, then b with its content, then d.sav. The visitor fails on the
// second file, inside the nested call for b, so the error has to pass through both levels without
// a "save path" prefix and d.sav must never be seen.
TEST_F(SaveTree, VisitorErrorStopsTheWalkUnchanged) {
  file("roaming/G/a.sav");
  file("roaming/G/b/c.sav");
  file("roaming/G/d.sav");
  saveContext ctx = context("windows");
  dirCache cache({});
  const Error found = newError("found");
  V seen;
  Error err = walk(ctx, compileSavePattern(ctx, "{APPDATA}/G/**"), cache,
                   [&](std::string_view logical, std::string_view real) -> Error {
                     seen.push_back(std::string(logical) + " " + std::string(real));
                     return seen.size() == 2 ? found : Error();
                   });
  EXPECT_TRUE(err == found);
  EXPECT_EQ(seen, (V{at("roaming/G/a.sav") + " " + at("roaming/G/a.sav"),
                     at("roaming/G/b/c.sav") + " " + at("roaming/G/b/c.sav")}));
}

// "save" takes the spelling Save from the disk. That folder is empty, so nothing matches
// "Missing", and it and the part after it stay as declared.
TEST_F(SaveTree, OnDiskSpellingStopsAtMissingFolders) {
  dir("r/Save");
  dirCache cache({});
  namesFunc names = [&](std::string_view f) { return cache.names(f, [](size_t) { return Error(); }); };
  auto got = onDiskSpelling(at("r"), {"save", "Missing", "deeper"}, names);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (V{"Save", "Missing", "deeper"}));
  // A starting folder that doesn't exist returns the parts unchanged instead of failing.
  auto none = onDiskSpelling(at("nothing"), {"a"}, names);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (V{"a"}));
}

// Checks the helpers that walk relies on for its base: existingRealDirs, which only looks,
// ensureRealDirs, which also creates, and realRootOr, which resolves a root.
TEST_F(SaveTree, RealDirs) {
  if (std::string why = noFolderLinks(); !why.empty()) GTEST_SKIP() << why;
  dir("base/a/b");
  file("base/a/file");
  dir("target");
  ASSERT_TRUE(link(at("target"), at("base/a/junction")));
  ASSERT_TRUE(link(at("base"), at("baselink")));

  auto whole = existingRealDirs(at("baselink"), {"a", "b"});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, at("base/a/b"));  // a linked base is followed
  // A missing part gives an empty string and no error; walk reads that as nothing to collect.
  auto missing = existingRealDirs(at("base"), {"a", "nope", "x"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  auto noBase = existingRealDirs(at("nothing"), {"a"});
  ASSERT_TRUE(noBase);
  EXPECT_EQ(*noBase, "");
  for (std::string bad : {"junction", "file"}) {
    auto got = existingRealDirs(at("base"), {"a", bad});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "refusing to use " + at("base/a/" + bad) + ": not a real directory");
    EXPECT_TRUE(is(got.error(), localfs::errNotRealDir));
    // The extra part x lies behind the link or file. Creating it would write through the junction
    // into target, so the call must be refused at the bad part.
    auto ensured = ensureRealDirs(at("base"), {"a", bad, "x"});
    ASSERT_FALSE(ensured);
    EXPECT_TRUE(is(ensured.error(), localfs::errNotRealDir));
  }

  // The folder a exists already and is reused; only new and deeper are created, and the returned
  // path goes through the resolved base.
  auto made = ensureRealDirs(at("baselink"), {"a", "new", "deeper"});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, at("base/a/new/deeper"));
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);  // 0755 (the test's umask is 022 or less)
  // The base itself is never created: if it is missing, ensureRealDirs fails, whereas
  // existingRealDirs above gave an empty result.
  EXPECT_FALSE(ensureRealDirs(at("nothing"), {"a"}));

  EXPECT_EQ(realRootOr(at("baselink")), at("base"));
  // A root that can't be resolved comes back as it was given, so callers always have a path to
  // work with.
  EXPECT_EQ(realRootOr(at("nothing")), at("nothing"));
}

}  // namespace
}  // namespace kiv
