/*
 * Checks kept copies from root selection through folder naming to the note on disk. Expected paths
 * and times are fixed literals, so a change to the stored format shows up here instead of passing
 * through matching encode and decode changes. The root test depends on environment variables set
 * in sequence, each step building on the one before. The folder and note tests work on real
 * temporary folders, where the order of calls decides which number or account is expected.
 */
#include "localfs/kept.h"

#include <gtest/gtest.h>

#include "base/config.h"
#include "base/path.h"
#include "localfs/locks.h"
#include "localfs/testing/env.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"

namespace kiv::localfs {
namespace {

using testing::TempDir;
using V = std::vector<std::string>;

// On Linux the state folder comes first and the folder beside the locks second; on Windows the two
// are the same, so one root is expected and the test ends early.
TEST(KeptCopyRoots, StateFolderOnLinuxFormerFolderBesideTheLocks) {
  testing::ScopedEnv env;
  const std::string locks = nativepath::join({"/lad", "kiv", "locks"});
  const std::string beside = nativepath::join({"/lad", "kiv", "save-backups"});
  env.set("HOME", "/home/p");
  env.set("XDG_STATE_HOME", "/st");
  if constexpr (kWindows) {
    EXPECT_EQ(*saveBackupsDirFor(locks), beside);
    EXPECT_EQ(*keptCopyRootsFor(locks), V{beside});
    return;
  }
  EXPECT_EQ(*saveBackupsDirFor(locks), "/st/kiv/save-backups");
  EXPECT_EQ(*keptCopyRootsFor(locks), (V{"/st/kiv/save-backups", beside}));
  // A relative XDG_STATE_HOME is ignored, as the base directories say.
  env.set("XDG_STATE_HOME", "rel/state");
  EXPECT_EQ(*saveBackupsDirFor(locks), "/home/p/.local/state/kiv/save-backups");
  env.set("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(*saveBackupsDirFor(locks), "/home/p/.local/state/kiv/save-backups");
  // Locks in the state folder itself: one root, listed once.
  EXPECT_EQ(*keptCopyRootsFor("/home/p/.local/state/kiv/locks"), V{"/home/p/.local/state/kiv/save-backups"});
  // With neither variable set there is no state folder, and the platform's error must come through
  // unchanged instead of a fallback to the folder beside the locks.
  env.set("HOME", std::nullopt);
  Result<std::string> none = saveBackupsDirFor(locks);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "neither $XDG_STATE_HOME nor $HOME are defined");
}

TEST(KeptName, TimeAndPrefixFromTheFolderName) {
  struct Case {
    std::string name;
    std::optional<std::string> prefix;
    int64_t unix = 0;
  };
  const int64_t t = 1798809544;  // 2027-01-01T13:19:04Z
  // The accepted names cover no number, one digit and two digits. The refused ones each break one
  // rule: a dash without digits, a letter as number, colons in the time, a missing Z, month 13, no
  // stamp at all, and an empty prefix.
  const std::vector<Case> cases = {
      {"_pull-2027-01-01T13-19-04Z", "_pull", t},
      {"_pull-2027-01-01T13-19-04Z-2", "_pull", t},
      {"_switch-2027-01-01T13-19-04Z", "_switch", t},
      {"_restore-2027-01-01T13-19-04Z-17", "_restore", t},
      {"_pull-2027-01-01T13-19-04Z-", std::nullopt},
      {"_pull-2027-01-01T13-19-04Z-x", std::nullopt},
      {"_pull-2027-01-01T13:19:04Z", std::nullopt},
      {"_pull-2027-01-01T13-19-04", std::nullopt},
      {"_pull-2027-13-01T13-19-04Z", std::nullopt},
      {"notes.txt", std::nullopt},
      {"-2027-01-01T13-19-04Z", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<keptName> got = parseKeptName(c.name);
    // Comparing presence first makes the dereferences below valid for the names that parse.
    ASSERT_EQ(got.has_value(), c.prefix.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->prefix, *c.prefix) << c.name;
    EXPECT_EQ(got->time.unix, c.unix) << c.name;
  }
}

TEST(NewKeptFolder, SecondCopyOfTheSameSecondGetsANumber) {
  TempDir dir;
  // The 5 extra nanoseconds must vanish from the name, which holds whole seconds.
  const Time now = timeFromUnixNanos(int64_t{1798809544} * 1000000000 + 5);
  std::string a = *newKeptFolder(dir.path(), "_restore", "mygame", now);
  std::string b = *newKeptFolder(dir.path(), "_restore", "mygame", now);
  std::string c = *newKeptFolder(dir.path(), "_restore", "other", now);
  EXPECT_EQ(a, nativepath::join({dir.path(), "_restore-2027-01-01T13-19-04Z", "mygame"}));
  EXPECT_EQ(b, nativepath::join({dir.path(), "_restore-2027-01-01T13-19-04Z-2", "mygame"}));
  // Another game of the same second shares the first folder.
  EXPECT_EQ(c, nativepath::join({dir.path(), "_restore-2027-01-01T13-19-04Z", "other"}));
  // The number after the time must not change the time read back: the parent of b ends in "-2" and
  // still gives the same second.
  EXPECT_EQ(parseKeptName(nativepath::base(nativepath::dir(b)))->time.unix, 1798809544);
}

TEST(KeptNote, NotedOnceEachAndReadBack) {
  TempDir dir;
  // A folder without a note reads as none, which is not an error.
  EXPECT_FALSE(readKeptNote(dir.path()));
  ASSERT_FALSE(noteKept(dir.path(), keptBy::pull));
  ASSERT_FALSE(noteKept(dir.path(), keptBy::gameWrite));
  // The repeated reason must leave the list as it was, in first-noted order; the exact text below
  // also shows that empty account fields are left out.
  ASSERT_FALSE(noteKept(dir.path(), keptBy::pull));
  auto text = platform::readFile(dir.join(".kiv-kept.json"));
  EXPECT_EQ(*text, R"({"kept_by":["pull","game-write"]})");
  std::optional<keptNote> n = readKeptNote(dir.path());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->why, (std::vector<keptBy>{keptBy::pull, keptBy::gameWrite}));
  EXPECT_EQ(n->fromAccount, "");

  TempDir sw;
  ASSERT_FALSE(noteKept(sw.path(), keptBy::switchAccounts, "http://old.example", "old-1"));
  // A resumed switch keeps the account it first noted.
  ASSERT_FALSE(noteKept(sw.path(), keptBy::switchAccounts, "http://new.example", "new-2"));
  n = readKeptNote(sw.path());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->fromAccount, "old-1");
  EXPECT_EQ(n->fromServer, "http://old.example");

  // Notes that don't read as one count as none; unknown words are skipped.
  for (std::string_view bad : {"{", "[]", R"({"kept_by":[]})", R"({"kept_by":["later"]})",
                               R"({"kept_by":["pull"],"from_account":7})"}) {
    ASSERT_FALSE(testing::writeFile(dir.join(".kiv-kept.json"), bad));
    EXPECT_FALSE(readKeptNote(dir.path())) << bad;
  }
  // An unknown word beside a known one costs only itself, so notes with words this code doesn't
  // have stay readable.
  ASSERT_FALSE(testing::writeFile(dir.join(".kiv-kept.json"), R"({"kept_by":["later","restore"]})"));
  EXPECT_EQ(readKeptNote(dir.path())->why, std::vector<keptBy>{keptBy::restore});
}

TEST(KeptNote, AFolderThatIsGoneIsReported) {
  TempDir dir;
  // noteKept doesn't create the folder: reading finds no note, then the write fails, and the
  // caller must learn that before it moves files there.
  Error err = noteKept(dir.join("gone"), keptBy::restore);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("note what kept " + dir.join("gone") + ": ")) << err.message();
}

}  // namespace
}  // namespace kiv::localfs
