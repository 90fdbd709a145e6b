#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <filesystem>

#include "base/config.h"
#include "base/format.h"
#include "base/path.h"
#include "localfs/testing/env.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "saves/archive/tar_fixture.h"
#include "saves/archive/unpack.h"

namespace kiv {
namespace {

using localfs::testing::readFile;
using localfs::testing::TempDir;
using localfs::testing::writeFile;

// Permission bits alone, without the file type. status follows links, so a link would report its
// target's mode.
uint32_t permOf(const std::string& path) {
  return static_cast<uint32_t>(std::filesystem::status(path).permissions() & std::filesystem::perms::mask);
}

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Staging folders go into a temporary folder of the test's own, so that
    // their removal can be checked (Windows takes it from TMP).
    env.set(kWindows ? "TMP" : "TMPDIR", tmp.path());
  }
  std::string root() const { return dir.join("data"); }
  saveContext ctx() const { return saveContext{"linux", {{"XDG_DATA_HOME", root()}}, pathFlavour::posix}; }
  Error unpack(const fixture::tarBuilder& b, restoreSummary& sum, const recordHook& hook = nullptr,
               const keepHook& keep = nullptr) {
    std::string z = fixture::gzip(b.bytes());
    std::vector<uint8_t> bytes(z.begin(), z.end());
    return unpackSavesWith(bytes, ctx(), {{"linux", {"{XDG_DATA_HOME}/G/**"}}}, restoreHooks{hook, keep}, {}, sum);
  }
  void expectNoStaging() {
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a staging folder was left behind";
  }
  TempDir dir, tmp;
  localfs::testing::ScopedEnv env;
};

TEST_F(UnpackTest, RestoresIntoMissingFoldersAndKeepsReadOnly) {
  ASSERT_FALSE(std::filesystem::exists(root()));
  auto b = fixture::tarBuilder().file("XDG_DATA_HOME/G/deep/er/new.sav", "new").file("XDG_DATA_HOME/G/ro.sav", "fresh").end();
  restoreSummary sum;
  ASSERT_FALSE(unpack(fixture::tarBuilder().file("XDG_DATA_HOME/G/ro.sav", "old").end(), sum));
  ASSERT_TRUE(std::filesystem::exists(root() + "/G/ro.sav"));
  // Windows keeps only the read-only attribute of a mode.
  const uint32_t folderMode = kWindows ? 0777 : 0755, fileMode = kWindows ? 0666 : 0644;
  EXPECT_EQ(permOf(root()), folderMode);
  // The mode is taken from the file being replaced, and the new copy is renamed over it, so a
  // read-only target is no obstacle: ro.sav stays 0444 while the new new.sav gets 0644.
  std::filesystem::permissions(root() + "/G/ro.sav", std::filesystem::perms(0444));

  int calls = 0;
  Error err = unpack(b, sum, [&](const saveScan& plan) {
    calls++;
    // The hook sees the plan before anything of it is written.
    EXPECT_EQ(plan.planned.size(), 2u);
    EXPECT_EQ(*readFile(root() + "/G/ro.sav"), "old");
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sum.restored, 2);
  EXPECT_EQ(*readFile(root() + "/G/deep/er/new.sav"), "new");
  EXPECT_EQ(*readFile(root() + "/G/ro.sav"), "fresh");
  EXPECT_EQ(permOf(root() + "/G/ro.sav"), 0444u);
  EXPECT_EQ(permOf(root() + "/G/deep/er/new.sav"), fileMode);
  EXPECT_EQ(permOf(root() + "/G/deep"), folderMode);
  EXPECT_FALSE(sum.fp.empty());
  expectNoStaging();
}

// Many small files go in windows of more and more files, and the staged
// bytes of each window are given back once it is placed, while the next is
// still written: every file gets its own bytes all the same, those that
// share a page with a member of another window too.
TEST_F(UnpackTest, ManySmallFilesInWindowsEachGetTheirOwnBytes) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 2000; i++) {
    std::string data(size_t(1 + (uint32_t(i) * 2654435761u) % 6000), '\0');
    for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<char>('a' + (k + size_t(i)) % 23);
    files.emplace_back(sprintf("XDG_DATA_HOME/G/f%d/%04d.sav", i / 300, i), std::move(data));
  }
  std::sort(files.begin(), files.end());
  fixture::tarBuilder b;
  for (const auto& [name, data] : files) b.file(name, data);
  b.end();
  restoreSummary sum;
  Error err = unpack(b, sum);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(sum.restored, int64_t(files.size()));
  int wrong = 0;
  for (const auto& [name, data] : files) {
    auto got = readFile(root() + "/" + name.substr(std::string("XDG_DATA_HOME/").size()));
    if ((!got || *got != data) && wrong++ < 3) ADD_FAILURE() << name << " does not hold its own bytes";
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(UnpackTest, NothingPlannedMeansNoHookAndNoWrites) {
  restoreSummary sum;
  bool called = false;
  // Both members are unmapped for different reasons: Other lies outside the pattern, and
  // INSTALL_DIR is not a root of this context. With an empty plan the loop that creates roots
  // never runs, so even the root folder stays absent.
  Error err = unpack(fixture::tarBuilder().file("XDG_DATA_HOME/Other/x", "x").file("INSTALL_DIR/y", "y").end(), sum, [&](const saveScan&) {
    called = true;
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(called);
  EXPECT_EQ(sum.restored, 0);
  EXPECT_EQ(sum.unmapped, (std::vector<std::string>{"XDG_DATA_HOME/Other/x", "INSTALL_DIR/y"}));
  EXPECT_EQ(sum.fp, "");
  EXPECT_FALSE(std::filesystem::exists(root()));
  expectNoStaging();
}

TEST_F(UnpackTest, HookFailureTouchesNothing) {
  std::filesystem::create_directories(root() + "/G");
  ASSERT_FALSE(writeFile(root() + "/G/a", "mine"));
  restoreSummary sum;
  // H/x is outside the pattern. The unmapped list and the fingerprint are filled in before the
  // hook runs, so both are reported although it fails.
  Error err = unpack(fixture::tarBuilder().file("XDG_DATA_HOME/G/a", "cloud").file("XDG_DATA_HOME/H/x", "x").end(), sum,
                     [](const saveScan&) { return newError("disk full"); });
  EXPECT_EQ(err.message(), "record the restore in sync state (nothing restored): disk full");
  EXPECT_EQ(sum.restored, 0);
  EXPECT_EQ(sum.unmapped, std::vector<std::string>{"XDG_DATA_HOME/H/x"});
  EXPECT_FALSE(sum.fp.empty());
  EXPECT_EQ(*readFile(root() + "/G/a"), "mine");
  expectNoStaging();
}

// Files are written many at a time, yet the first file in the plan's order
// that fails decides the error and how many were restored: those before it
// are in place, none after it is, and no temporary copy is left. The cases
// put the failure in the first window of files written together (of 512)
// and in a later one (the fourth: windows grow to 4096), after those before
// it were placed while the next was written.
TEST_F(UnpackTest, LinkedParentStopsTheRestore) {
  if (platform::runningUnderWine()) GTEST_SKIP() << "Wine's links to folders look like real folders to its file calls";
  // With 1 the plan has 602 files, one window that only finish() closes. With 5000 it has 5601:
  // the first 4096 fill a window, and the link's file is number 904, counted from 0, of the
  // second.
  for (int before : {1, 5000}) {
    SCOPED_TRACE(before);
    // remove_all deletes a link itself and not what it points to, so the second round starts from
    // an empty root.
    std::filesystem::remove_all(root());
    std::string elsewhere = dir.join("elsewhere");
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(root() + "/G");
    if (Error err = platform::symlink(elsewhere, root() + "/G/link")) {
      GTEST_SKIP() << "no symbolic links here: " << err.message();
    }
    fixture::tarBuilder b;
    // Zero padding makes byte order equal number order, and a < link < z puts the failing file
    // between the two groups.
    for (int i = 0; i < before; i++) b.file(sprintf("XDG_DATA_HOME/G/a%04d", i), std::to_string(i));
    b.file("XDG_DATA_HOME/G/link/b", "2");
    // These share the failing file's window, so their temporary copies may already be written when
    // the error is found; they must be dropped, not renamed.
    for (int i = 0; i < 600; i++) b.file(sprintf("XDG_DATA_HOME/G/z%04d", i), "3");
    restoreSummary sum;
    Error err = unpack(b.end(), sum);
    EXPECT_EQ(err.message(), sprintf("refusing to use %s: not a real directory", root() + "/G/link"));
    EXPECT_EQ(sum.restored, before);
    EXPECT_EQ(*readFile(root() + "/G/a0000"), "0");
    EXPECT_EQ(*readFile(root() + sprintf("/G/a%04d", before - 1)), std::to_string(before - 1));
    // Temporary copies are made in the destination folder, so a leftover would show up here as an
    // extra entry: the expected count is the a files plus the link.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(root() + "/G")) {
      EXPECT_EQ(e.path().filename().string()[0] == 'a' || e.path().filename() == "link", true) << e.path();
      entries++;
    }
    EXPECT_EQ(entries, size_t(before) + 1);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    expectNoStaging();
  }
}

// Members "f" and "f/g.sav": however many files are written side by side,
// the outcome is that of writing them one at a time in the plan's order:
// "f" is written, "f/g.sav" is refused, and no folder "f" is made.
TEST_F(UnpackTest, AFileBelowAnotherPlannedFileIsRefusedAsInThePlansOrder) {
  for (int before : {0, 5000}) {
    SCOPED_TRACE(before);
    std::filesystem::remove_all(root());
    fixture::tarBuilder b;
    for (int i = 0; i < before; i++) b.file(sprintf("XDG_DATA_HOME/G/a%04d", i), "a");
    b.file("XDG_DATA_HOME/G/f", "file").file("XDG_DATA_HOME/G/f/g.sav", "below it").file("XDG_DATA_HOME/G/z", "z");
    restoreSummary sum;
    Error err = unpack(b.end(), sum);
    EXPECT_EQ(err.message(), sprintf("refusing to use %s: not a real directory", nativepath::join({root(), "G", "f"})));
    EXPECT_EQ(sum.restored, before + 1);
    EXPECT_EQ(*readFile(root() + "/G/f"), "file");
    EXPECT_FALSE(std::filesystem::exists(root() + "/G/z"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root() + "/G"), {}), before + 1);
    expectNoStaging();
  }
}

// A destination that changes after the plan was made (here by the record
// hook, which runs after it) goes to the keep hook before it is replaced;
// without one the restore stops there.
TEST_F(UnpackTest, ADestinationChangedSinceThePlanIsKeptFirst) {
  std::filesystem::create_directories(root() + "/G");
  ASSERT_FALSE(writeFile(root() + "/G/a", "planned"));
  auto b = fixture::tarBuilder().file("XDG_DATA_HOME/G/a", "cloud a").file("XDG_DATA_HOME/G/b", "cloud b").end();
  auto game = [&](const saveScan&) {
    EXPECT_FALSE(writeFile(root() + "/G/a", "the game's"));
    EXPECT_FALSE(writeFile(root() + "/G/b", "the game's new"));
    return Error();
  };
  std::map<std::string, std::string> kept;
  restoreSummary sum;
  Error err = unpack(b, sum, game, [&](const plannedFile& f, const std::string& path) {
    kept[f.name] = *readFile(path);
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"XDG_DATA_HOME/G/a", "the game's"},
                                                       {"XDG_DATA_HOME/G/b", "the game's new"}}));
  EXPECT_EQ(*readFile(root() + "/G/a"), "cloud a");

  err = unpack(b, sum, game);
  EXPECT_EQ(err.message(), nativepath::join({root(), "G", "a"}) + " changed while the cloud save was restored");
  EXPECT_EQ(sum.restored, 0);
  EXPECT_EQ(*readFile(root() + "/G/a"), "the game's");
  expectNoStaging();
}

TEST_F(UnpackTest, HostileMembersAreNeverWritten) {
  std::string outside = dir.join("outside");
  // Type 2 is a symbolic link and type 3 a character device; neither is a regular file, so neither
  // may be created.
  fixture::header link;
  link.name = "XDG_DATA_HOME/G/link";
  link.type = '2';
  link.linkName = outside;
  fixture::header dev = link;
  dev.name = "XDG_DATA_HOME/G/dev";
  dev.type = '3';
  restoreSummary sum;
  Error err = unpack(fixture::tarBuilder()
                         .header(link)
                         .header(dev)
                         .file(outside, "absolute, outside every root")
                         .file("XDG_DATA_HOME/G/.kiv-99999.tmp", "temporary name")
                         .file("XDG_DATA_HOME/G/ok", "ok")
                         .end(),
                     sum);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(sum.restored, 1);
  // Refused members are listed in archive order and don't fail the restore.
  EXPECT_EQ(sum.unmapped,
            (std::vector<std::string>{"XDG_DATA_HOME/G/link", "XDG_DATA_HOME/G/dev", outside, "XDG_DATA_HOME/G/.kiv-99999.tmp"}));
  EXPECT_FALSE(std::filesystem::exists(outside));
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
    written.push_back(std::filesystem::relative(e.path(), root()).generic_string());
  }
  EXPECT_EQ(written, (std::vector<std::string>{"G", "G/ok"}));

  // A name that tries to leave its folder ends the restore before any write.
  err = unpack(fixture::tarBuilder().file("XDG_DATA_HOME/G/new", "n").file("XDG_DATA_HOME/G/../../escape", "x").end(), sum);
  EXPECT_EQ(err.message(), "save archive member \"XDG_DATA_HOME/G/../../escape\" tries to leave its folder");
  // The summary was reset, so the 1 from the restore above is gone. G/new comes first in the
  // archive yet isn't written, because the whole archive is scanned before any write.
  EXPECT_EQ(sum.restored, 0);
  EXPECT_FALSE(std::filesystem::exists(root() + "/G/new"));
  // From data/G, two steps up lead to the test's own folder, where the file would have landed.
  EXPECT_FALSE(std::filesystem::exists(dir.join("escape")));
  expectNoStaging();
}

TEST_F(UnpackTest, BrokenArchiveWritesNothing) {
  restoreSummary sum;
  fixture::header h;
  h.name = "XDG_DATA_HOME/G/b";
  // The header announces 5000 bytes but only the 5 of "short" follow.
  h.size = 5000;
  // The first member is complete, the second ends early: the scan fails
  // before anything is written.
  Error err = unpack(fixture::tarBuilder().file("XDG_DATA_HOME/G/a", "1").header(h).raw("short"), sum);
  EXPECT_EQ(err.message(), "read save archive: unexpected EOF");
  EXPECT_EQ(sum.restored, 0);
  EXPECT_FALSE(std::filesystem::exists(root()));
  expectNoStaging();
}

// An archive that expands past what the restore keeps in memory: the
// members after that are read again from the archive, each from its own
// offset, by several threads, and every file gets its own bytes. Members
// in an order far from the archive's are copied out of it once, into a
// staging file, instead. Cut short in that part, the archive writes
// nothing.
TEST_F(UnpackTest, MembersPastTheMemoryStagingAreReadAgainFromTheArchive) {
  struct Case {
    const char* what;
    int files, size;
    bool reversed;  // the members in the archive from the last name to the first
  } cases[] = {
      {"in the archive's order", 120, 40000, false},
      {"in another order", 2000, 20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> files;
    files.emplace_back("XDG_DATA_HOME/G/a/first.sav", std::string(60 << 20, 'f'));
    for (int i = 0; i < c.files; i++) {
      std::string data(size_t(c.size + 97 * (i % 50)), '\0');
      for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<char>((k * (i + 3)) >> 4);
      files.emplace_back(sprintf("XDG_DATA_HOME/G/%s/%04d.sav", i % 3 == 0 ? "b" : "c", i), std::move(data));
    }
    files.emplace_back("XDG_DATA_HOME/G/d/last.sav", "the last one");
    std::sort(files.begin() + 1, files.end());
    if (c.reversed) std::reverse(files.begin() + 1, files.end());
    fixture::tarBuilder b;
    for (const auto& [name, data] : files) b.file(name, data);
    b.end();
    restoreSummary sum;
    bool staged = false;
    Error err = unpack(b, sum, [&](const saveScan&) {
      staged = !std::filesystem::is_empty(tmp.path());
      return Error();
    });
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(staged, c.reversed);
    EXPECT_EQ(sum.restored, int64_t(files.size()));
    for (const auto& [name, data] : files) {
      auto got = readFile(root() + "/" + name.substr(std::string("XDG_DATA_HOME/").size()));
      ASSERT_TRUE(got) << name;
      EXPECT_TRUE(*got == data) << name;
    }
    expectNoStaging();

    std::filesystem::remove_all(root());
    const std::string whole = fixture::gzip(b.bytes());
    std::vector<uint8_t> cut(whole.begin(), whole.end() - 5000);
    err = unpackSavesWith(cut, ctx(), {{"linux", {"{XDG_DATA_HOME}/G/**"}}}, {}, {}, sum);
    EXPECT_EQ(err.message(), "read save archive: unexpected EOF");
    EXPECT_EQ(sum.restored, 0);
    EXPECT_FALSE(std::filesystem::exists(root()));
  }
}

}  // namespace
}  // namespace kiv
