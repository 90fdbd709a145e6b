#include "saves/sync/pull_backup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/path.h"
#include "base/sha256.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"

namespace kiv {
namespace {

using localfs::testing::readFile;
using localfs::testing::TempDir;
using localfs::testing::writeFile;

class KeepReplaced : public ::testing::Test {
 protected:
  std::string saves() const { return dir.join("saves"); }
  std::string backups() const { return dir.join("save-backups"); }

  // A planned file of the cloud save below the "APPDATA" root.
  void plan(const std::vector<std::string>& rel, std::string_view cloudBytes) {
    // The last field is the same for every planned file, while the copy is expected under the map
    // key built below, for example APPDATA/G/progress.sav.
    plannedFile f{saveRoot{"APPDATA", saves()}, rel, hexDigest(sha256(cloudBytes)), "APPDATA/x"};
    std::string key = "APPDATA";
    for (const auto& r : rel) key += "/" + r;
    scan.planned[key] = f;
  }
  void local(const std::string& rel, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(saves() + "/" + rel).parent_path());
    ASSERT_FALSE(writeFile(saves() + "/" + rel, bytes));
  }

  // A pull's folder under backups().
  pullBackupFolder folder(std::string slug) {
    return pullBackupFolder([this]() -> Result<std::string> { return backups(); }, std::move(slug), at);
  }

  TempDir dir;
  saveScan scan;
  // The cast makes the product 64-bit; both factors fit an int, but about 1.77e18 nanoseconds does
  // not.
  const Time at = timeFromUnixNanos(int64_t(1767225600) * 1000000000);  // 2026-01-01T00:00:00Z
};

TEST_F(KeepReplaced, CopiesOnlyTheFilesThatTheRestoreChanges) {
  plan({"G", "progress.sav"}, "cloud");
  plan({"G", "same.sav"}, "equal");
  plan({"G", "new", "fresh.sav"}, "only in the cloud");
  plan({"G", "linked.sav"}, "cloud");
  local("G/progress.sav", "unsynced progress");
  local("G/same.sav", "equal");
  if (platform::symlink(saves() + "/G/progress.sav", saves() + "/G/linked.sav")) {
    scan.planned.erase("APPDATA/G/linked.sav");  // no links here; the rest still counts
  }

  pullBackupFolder first = folder("My-Game");
  auto kept = keepReplacedFiles(first, scan);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, 1);
  EXPECT_EQ(first.made(), nativepath::join({backups(), "_pull-2026-01-01T00-00-00Z", "My-Game"}));
  EXPECT_EQ(*readFile(first.made() + "/APPDATA/G/progress.sav"), "unsynced progress");
  // The one copy, and the note that a forced pull kept it.
  int files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(backups())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
  EXPECT_EQ(*readFile(first.made() + "/.kiv-kept.json"), R"({"kept_by":["forced-pull"]})");

  // A second pull in the same second keeps its copies apart.
  pullBackupFolder second = folder("My-Game");
  auto again = keepReplacedFiles(second, scan);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(second.made(), nativepath::join({backups(), "_pull-2026-01-01T00-00-00Z-2", "My-Game"}));
  EXPECT_EQ(*readFile(first.made() + "/APPDATA/G/progress.sav"), "unsynced progress");
}

TEST_F(KeepReplaced, NothingToKeepCreatesNothing) {
  plan({"G", "same.sav"}, "equal");
  plan({"G", "missing.sav"}, "x");
  local("G/same.sav", "equal");
  pullBackupFolder none = folder("g");
  auto kept = keepReplacedFiles(none, scan);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, 0);
  EXPECT_EQ(none.made(), "");
  EXPECT_FALSE(std::filesystem::exists(backups()));
}

TEST_F(KeepReplaced, AFolderWhereTheCopyGoesFailsBeforeAnythingIsRestored) {
  plan({"G", "progress.sav"}, "cloud");
  local("G/progress.sav", "mine");
  std::filesystem::create_directories(backups());
  ASSERT_FALSE(writeFile(backups() + "/_pull-2026-01-01T00-00-00Z", "a file in the way"));
  pullBackupFolder blocked = folder("g");
  auto kept = keepReplacedFiles(blocked, scan);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().message().find("not a real directory"), std::string::npos) << kept.error().message();
  EXPECT_EQ(*readFile(saves() + "/G/progress.sav"), "mine");
}

// A game that writes a file after a forced pull kept it: the forced pull's
// copy (the bytes before the game wrote) stays, and the game's bytes go
// into the pull's second folder; a later change goes there too.
TEST_F(KeepReplaced, AChangedFileNeverReplacesAKeptCopy) {
  plan({"G", "progress.sav"}, "cloud");
  local("G/progress.sav", "before the pull");
  pullBackupFolder pull = folder("g");
  ASSERT_TRUE(keepReplacedFiles(pull, scan));
  const plannedFile& f = scan.planned.at("APPDATA/G/progress.sav");
  std::string secondFolder = nativepath::join({backups(), "_pull-2026-01-01T00-00-00Z-2", "g"});
  for (std::string_view bytes : {"the game's write", "the game's next write"}) {
    local("G/progress.sav", bytes);
    auto kept = keepChangedFile(pull, f, saves() + "/G/progress.sav");
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, secondFolder);
    EXPECT_EQ(*readFile(secondFolder + "/APPDATA/G/progress.sav"), bytes);
  }
  EXPECT_EQ(*readFile(pull.made() + "/APPDATA/G/progress.sav"), "before the pull");
  EXPECT_EQ(*readFile(secondFolder + "/.kiv-kept.json"), R"({"kept_by":["game-write"]})");

  // Without a forced pull's copy, the first change goes into the first folder.
  scan.planned.clear();
  plan({"G", "other.sav"}, "cloud");
  local("G/other.sav", "written during the pull");
  auto kept = keepChangedFile(pull, scan.planned.at("APPDATA/G/other.sav"), saves() + "/G/other.sav");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, pull.made());
}

// Files that the cloud save lacks move whole, under their names, into the
// folder the pull's copies share, which notes both reasons.
TEST_F(KeepReplaced, FilesTheCloudLacksMoveIntoTheSameFolder) {
  plan({"G", "progress.sav"}, "cloud");
  local("G/progress.sav", "unsynced progress");
  local("G/old.sav", "deleted elsewhere");
  local("G/deep/er.sav", "also gone");
  pullBackupFolder pull = folder("g");
  ASSERT_TRUE(keepReplacedFiles(pull, scan));
  std::vector<saveFile> lacked = {{saves() + "/G/deep/er.sav", "APPDATA/G/deep/er.sav"},
                                  {saves() + "/G/old.sav", "APPDATA/G/old.sav"}};
  auto moved = moveIntoBackup(pull, lacked);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, 2);
  EXPECT_EQ(*readFile(pull.made() + "/APPDATA/G/old.sav"), "deleted elsewhere");
  EXPECT_EQ(*readFile(pull.made() + "/APPDATA/G/deep/er.sav"), "also gone");
  EXPECT_EQ(*readFile(pull.made() + "/APPDATA/G/progress.sav"), "unsynced progress");
  EXPECT_EQ(*readFile(pull.made() + "/.kiv-kept.json"), R"({"kept_by":["forced-pull","pull"]})");
  EXPECT_FALSE(std::filesystem::exists(saves() + "/G/old.sav"));
  EXPECT_FALSE(std::filesystem::exists(saves() + "/G/deep/er.sav"));

  // A source that vanished stops the moves with the file and the folder named.
  auto again = moveIntoBackup(pull, {{saves() + "/G/old.sav", "APPDATA/G/old.sav"}});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("move " + saves() + "/G/old.sav into " + pull.made() + ": "))
      << again.error().message();
}

}  // namespace
}  // namespace kiv
