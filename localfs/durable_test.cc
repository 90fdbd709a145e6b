/*
 * Exercises the durable-file operations against a real file system and checks what a reader would
 * find afterwards: content, permission bits and the exact set of names left in the folder. Apart
 * from the two name tables, each test works in a TempDir of its own. An Error is true when
 * something failed and a Result is true when it holds a value, so ASSERT_FALSE around an operation
 * demands success. Failures are provoked through a failing reader, a blocked destination or a
 * replaced operation slot, and the last test has a separate process killed in mid-write.
 */
#include "localfs/durable.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/config.h"
#include "base/path.h"
#include "localfs/longpath.h"
#include "localfs/testing/rewrite.h"
#include "localfs/testing/slots.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kiv::localfs {
namespace {

using testing::readFile;
using testing::SlotGuard;
using testing::TempDir;
using testing::writeFile;

// Nothing is sorted here, so the comparisons with several names rely on readDir giving name order.
// A failed listing returns an empty vector but also fails the test, so it can't pass for an empty
// folder.
std::vector<std::string> names(std::string_view dir) {
  std::vector<std::string> out;
  auto entries = platform::readDir(dir);
  EXPECT_TRUE(entries) << entries.error().message();
  if (entries) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  return out;
}

// The bits a file created with perm shows: on Windows only the read-only
// attribute (the owner-write bit) survives.
uint32_t hostPerm(uint32_t perm) {
  // For example 0640 has the owner-write bit and shows as 0666 on Windows, while 0444 lacks it and
  // stays 0444.
  if constexpr (kWindows) return (perm & 0200) ? 0666 : 0444;
  return perm;
}
uint32_t hostDirPerm(uint32_t perm) { return kWindows ? 0777 : perm; }

// Uses lstat, so a link would report its own bits and not its target's.
uint32_t permOf(std::string_view path) {
  auto fi = platform::lstat(path);
  EXPECT_TRUE(fi) << fi.error().message();
  return fi ? fi->perm : 0;
}


TEST(TempName, Pattern) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {".kiv-1.tmp", true},   {".kiv-4294967295.tmp", true}, {".kiv-.tmp", false},
      {".kiv-1.tmpx", false}, {"kiv-12.tmp", false},         {".KIV-12.tmp", false},
      {"save.tmp", false},
  };
  // ".kiv-.tmp" is prefix plus suffix, 5 + 4 = 9 bytes, one short of the minimum of 10.
  for (const auto& c : cases) EXPECT_EQ(isTempName(c.name), c.want) << c.name;
}

// Only what createTemp makes counts as kiv's own leftover.
TEST(TempName, MadeByCreateTempIsExactlyADecimalUint32) {
  struct {
    std::string name;
    bool want;
  } cases[] = {
      {".kiv-0.tmp", true},           {".kiv-7.tmp", true},         {".kiv-4294967295.tmp", true},
      {".kiv-4294967296.tmp", false}, {".kiv-00.tmp", false},       {".kiv-0123.tmp", false},
      {".kiv-12a.tmp", false},        {".kiv-+5.tmp", false},       {".kiv--1.tmp", false},
      {".kiv-.tmp", false},           {".kiv- 7.tmp", false},       {".kiv-12345678901.tmp", false},
      {".kiv-12.tmp.sav", false},     {"x.kiv-12.tmp", false},      {".kiv-12.TMP", false},
  };
  // 4294967295 is the largest uint32, so the next number must be refused rather than wrapped to 0.
  // The forms with a sign, a space or leading zeros are ones a lenient number parser would accept,
  // though createTemp never writes them.
  for (const auto& c : cases) EXPECT_EQ(madeByCreateTemp(c.name), c.want) << c.name;
}

TEST(CreateTemp, ExclusiveNamesBesideTheDestination) {
  TempDir dir;
  auto a = createTemp(dir.path());
  auto b = createTemp(dir.path());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  for (const auto* t : {&*a, &*b}) {
    EXPECT_EQ(nativepath::dir(t->path), dir.path());
    EXPECT_TRUE(madeByCreateTemp(nativepath::base(t->path))) << t->path;
    EXPECT_EQ(permOf(t->path), hostPerm(0600));
  }
}

TEST(WriteAtomic, ReplacesWholeAndLeavesNothingElse) {
  TempDir dir;
  // The old content is longer on purpose: writing "new" in place without truncating would leave
  // "new content that is longer".
  ASSERT_FALSE(writeFile(dir.join("state.json"), "old content that is longer"));
  ASSERT_FALSE(writeAtomic(dir.path(), "state.json", "new"));
  EXPECT_EQ(*readFile(dir.join("state.json")), "new");
  // With empty data the reader reports its end at once, and the destination must still be created.
  ASSERT_FALSE(writeAtomic(dir.path(), "fresh.json", ""));
  EXPECT_EQ(*readFile(dir.join("fresh.json")), "");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"fresh.json", "state.json"}));
}

TEST(WriteAtomic, FailedStepsLeaveDestinationAndNoTemp) {
  TempDir dir;
  const Error readFailed = newError("read failed");
  // A reader that fails after the first chunk, once a temporary file holds
  // part of the new content.
  int calls = 0;
  Reader failing = [&](std::span<char> buf) -> Result<size_t> {
    if (calls++ > 0) return fail(readFailed);
    buf[0] = 'x';
    return size_t(1);
  };
  ASSERT_FALSE(writeFile(dir.join("save.dat"), "old"));
  Error err = writeAtomicMode(dir.path(), "save.dat", failing, 0644);
  EXPECT_TRUE(is(err, readFailed)) << err.message();
  EXPECT_EQ(*readFile(dir.join("save.dat")), "old");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"save.dat"});

  // The rename fails: a non-empty folder sits where the file should go.
  ASSERT_FALSE(platform::mkdir(dir.join("taken"), 0755));
  ASSERT_FALSE(writeFile(dir.join("taken/inner"), "keep"));
  // Here the temporary file is already complete and closed when the step fails, so this covers the
  // cleanup after a failed rename, not after a failed copy. Only the error's type is checked,
  // since systems report this case with different codes.
  err = writeAtomic(dir.path(), "taken", "data");
  EXPECT_NE(as<platform::pathError>(err), nullptr) << err.message();
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"save.dat", "taken"}));
  EXPECT_EQ(*readFile(dir.join("taken/inner")), "keep");

  // The folder is missing: nothing to clean up, the platform's error.
  err = writeAtomic(dir.join("missing"), "x", "data");
  EXPECT_TRUE(platform::isNotExist(err)) << err.message();
}

TEST(WriteAtomicMode, Modes) {
  TempDir dir;
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t want;
  } cases[] = {{"f444", 0444, 0444}, {"f0", 0, 0600}, {"f640", 0640, 0640}, {"f755", 0755, 0755}};
  // Mode 0 means "leave as created", so f0 ends up with 0600 and not without permissions. For f444
  // the content still has to arrive although the file is made read-only before the copy.
  for (const auto& c : cases) {
    std::string name = c.name;
    ASSERT_FALSE(writeAtomicMode(dir.path(), name, bytesReader("data"), c.mode));
    EXPECT_EQ(permOf(dir.join(name)), hostPerm(c.want)) << name;
    EXPECT_EQ(*readFile(dir.join(name)), "data");
  }
  // A read-only destination is replaced like any other (the folder is
  // writable), and a restore keeps it read-only.
  ASSERT_FALSE(writeAtomicMode(dir.path(), "f444", bytesReader("again"), restoredMode(dir.join("f444"))));
  EXPECT_EQ(*readFile(dir.join("f444")), "again");
  // No hostPerm is needed, because 0444 maps to itself on Windows too.
  EXPECT_EQ(permOf(dir.join("f444")), 0444u);
}

TEST(RestoredMode, Table) {
  TempDir dir;
  ASSERT_FALSE(writeFile(dir.join("ro"), "x", 0444));
  ASSERT_FALSE(writeFile(dir.join("rw"), "x", 0666));
  ASSERT_FALSE(writeFile(dir.join("exec"), "x", 0750));
  ASSERT_FALSE(platform::mkdir(dir.join("folder"), 0700));
  // The target has 0444, so following the link would give 0444 instead of the fallback 0644.
  ASSERT_FALSE(platform::symlink(dir.join("ro"), dir.join("link")));
  struct Case {
    const char* name;
    uint32_t want;
  } cases[] = {{"missing", 0644}, {"folder", 0644}, {"link", 0644},
               {"ro", 0444},      {"rw", 0666},     {"exec", 0750}};
  for (const auto& c : cases) {
    // 0644 marks the fallback, a constant not read from a file, so it must bypass hostPerm, which
    // would turn it into 0666 on Windows.
    uint32_t want = c.want == 0644 ? 0644 : hostPerm(c.want);
    EXPECT_EQ(restoredMode(dir.join(c.name)), want) << c.name;
  }
  if constexpr (!kWindows) {
    EXPECT_EQ(restoredMode("/dev/null"), 0644u);
  }
}

TEST(MkdirAllDurable, CreatesMissingFoldersDurably) {
  TempDir dir;
  SlotGuard guard(syncDirForMkdir);
  std::vector<std::string> synced;
  // The slot is program-wide and this lambda holds synced by reference, so it must not stay in
  // place after the test. It records the path and still performs the real flush.
  syncDirForMkdir = [&](std::string_view p) {
    synced.emplace_back(p);
    return syncDir(p);
  };
  ASSERT_FALSE(platform::mkdir(dir.join("a"), 0755));
  ASSERT_FALSE(mkdirAllDurable(dir.join("a/b/c"), 0700));
  // Creating b adds an entry to a, and creating c adds one to a/b, so those two parents are
  // flushed, in that order. The new c has no entries yet and isn't flushed itself.
  EXPECT_EQ(synced, (std::vector<std::string>{dir.join("a"), dir.join("a/b")}));
  EXPECT_EQ(permOf(dir.join("a/b")), hostDirPerm(0700));
  EXPECT_EQ(permOf(dir.join("a/b/c")), hostDirPerm(0700));

  // Existing folders, and a link to one, need nothing.
  synced.clear();
  EXPECT_FALSE(mkdirAllDurable(dir.join("a/b/c"), 0700));
  if constexpr (!kWindows) {
    ASSERT_FALSE(platform::symlink(dir.join("a"), dir.join("via")));
    EXPECT_FALSE(mkdirAllDurable(dir.join("via/b"), 0700));
  }
  EXPECT_TRUE(synced.empty());

  // A failing folder sync is the result.
  const Error syncFailed = newError("sync failed");
  syncDirForMkdir = [&](std::string_view) { return syncFailed; };
  // a/d must be a new folder: for an existing one the slot isn't called and the failure would
  // never show.
  EXPECT_TRUE(is(mkdirAllDurable(dir.join("a/d"), 0700), syncFailed));
}

TEST(MkdirAllDurable, RefusesNonFolderItReaches) {
  TempDir dir;
  ASSERT_FALSE(platform::mkdir(dir.join("a"), 0755));
  ASSERT_FALSE(writeFile(dir.join("a/b"), "file"));
  // The path goes two levels below the file, yet the error must name a/b, the entry that blocks
  // the way, not the path asked for.
  Error err = mkdirAllDurable(dir.join("a/b/c/d"), 0700);
  EXPECT_TRUE(is(err, errNotRealDir));
  EXPECT_EQ(err.message(), "refusing to use " + dir.join("a/b") + ": not a real directory");
}

TEST(Renames, ReplaceAndNoReplace) {
  TempDir dir;
  ASSERT_FALSE(writeFile(dir.join("a"), "A"));
  ASSERT_FALSE(writeFile(dir.join("b"), "B"));
  Error err = moveNoReplace(dir.join("a"), dir.join("b"));
  EXPECT_TRUE(platform::isExist(err)) << err.message();
  // The paths are the absolute long forms that reached the OS.
  EXPECT_TRUE(err.message().starts_with("rename " + *longPath(dir.join("a")) + " " +
                                        *longPath(dir.join("b")) + ": "))
      << err.message();
  EXPECT_EQ(*readFile(dir.join("a")), "A");
  EXPECT_EQ(*readFile(dir.join("b")), "B");
  EXPECT_TRUE(platform::isExist(renameOnly(dir.join("a"), dir.join("b"))));

  ASSERT_FALSE(renameOnly(dir.join("a"), dir.join("c")));
  EXPECT_EQ(*readFile(dir.join("c")), "A");
  ASSERT_FALSE(renameDurable(dir.join("c"), dir.join("b")));
  EXPECT_EQ(*readFile(dir.join("b")), "A");
  // a became c and c then replaced b, so one name is left, holding "A".
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"b"});
  EXPECT_TRUE(platform::isNotExist(renameDurable(dir.join("gone"), dir.join("b"))));
}

TEST(Renames, AcrossDevicesNothingIsCopied) {
  TempDir dir;
  auto shm = platform::makeTempDir("/dev/shm", "kiv-localfs-test-");
  if (!shm) GTEST_SKIP() << "no second file system: " << shm.error().message();
  // Declared only once the folder exists; its destructor also runs when a skip or a failed ASSERT
  // leaves the test early.
  struct Cleanup {
    std::string p;
    ~Cleanup() { testing::removeAll(p).ignore(); }
  } cleanup{*shm};
  // On one device the rename would simply succeed and the refusal couldn't be observed.
  if (platform::stat(*shm)->id.vol == platform::stat(dir.path())->id.vol) {
    GTEST_SKIP() << "/dev/shm is on the same device";
  }
  ASSERT_FALSE(writeFile(dir.join("a"), "A"));
  Error err = moveNoReplace(dir.join("a"), nativepath::join(*shm, "a"));
  EXPECT_TRUE(platform::isNotSameDevice(err)) << err.message();
  EXPECT_EQ(*readFile(dir.join("a")), "A");
  EXPECT_TRUE(names(*shm).empty());
}

// A writer killed at random moments never leaves a torn destination: only
// the previous or the next complete version, and at most ".kiv-*.tmp"
// files beside it.
TEST(WriteAtomic, SurvivesKillsAtRandomMoments) {
  TempDir dir;
  const std::string dest = dir.join("state.json");
  // The fixed seed repeats the same delays from run to run; where in a write the kill lands still
  // varies.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 15000);
  long last = 0;
  int kills = 0;
  for (int i = 0; i < 300; i++) {
    auto res = platform::runCaptured(KIV_LOCALFS_HELPER,
                                     {"rewrite", dir.path(), "state.json", std::to_string(delayUs(rng))},
                                     std::nullopt, "");
    ASSERT_TRUE(res) << res.error().message();
    // 128 + 9 is the usual status for death by signal 9 (SIGKILL). Any other status means the
    // writer ended in another way and the round tested no kill.
    ASSERT_EQ(res->status, 128 + 9) << res->err;
    kills++;
    for (const auto& name : names(dir.path())) {
      if (name == "state.json") continue;
      ASSERT_TRUE(isTempName(name)) << name;
      // Leftovers are removed in each round, so the next one sees only its own.
      ASSERT_FALSE(platform::removeFile(dir.join(name)));
    }
    auto data = readFile(dest);
    if (!data) {
      // A missing destination is acceptable only until a version has been seen; after that a
      // replacing rename must never make it disappear.
      ASSERT_TRUE(platform::isNotExist(data.error()) && last == 0) << data.error().message();
      continue;
    }
    long v = testing::versionOf(*data);
    // Equal is allowed, because a writer may be killed before its first rename and leave the
    // previous version in place.
    ASSERT_GE(v, last) << "torn or older content after kill " << kills;
    last = v;
  }
  // The writer did get through many versions between the kills.
  EXPECT_GT(last, 100);
}

}  // namespace
}  // namespace kiv::localfs
