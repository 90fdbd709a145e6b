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
    plannedFile f{saveRoot{"APPDATA", saves()}, rel, hexDigest(sha256(cloudBytes)), "APPDATA/x"};
    std::string key = "APPDATA";
    for (const auto& r : rel) key += "/" + r;
    scan.planned[key] = f;
  }
  void local(const std::string& rel, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(saves() + "/" + rel).parent_path());
    ASSERT_FALSE(writeFile(saves() + "/" + rel, bytes));
  }

  TempDir dir;
  saveScan scan;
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

  auto kept = keepReplacedFiles(backups(), "My-Game", scan, at);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->count, 1);
  EXPECT_EQ(kept->folder, nativepath::join({backups(), "_pull-2026-01-01T00-00-00Z", "My-Game"}));
  EXPECT_EQ(*readFile(kept->folder + "/APPDATA/G/progress.sav"), "unsynced progress");
  // The one copy, and the note that a forced pull kept it.
  int files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(backups())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
  EXPECT_EQ(*readFile(kept->folder + "/.kiv-kept.json"), R"({"kept_by":["forced-pull"]})");

  // A second pull in the same second keeps its copies apart.
  auto again = keepReplacedFiles(backups(), "My-Game", scan, at);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->folder, nativepath::join({backups(), "_pull-2026-01-01T00-00-00Z-2", "My-Game"}));
  EXPECT_EQ(*readFile(kept->folder + "/APPDATA/G/progress.sav"), "unsynced progress");
}

TEST_F(KeepReplaced, NothingToKeepCreatesNothing) {
  plan({"G", "same.sav"}, "equal");
  plan({"G", "missing.sav"}, "x");
  local("G/same.sav", "equal");
  auto kept = keepReplacedFiles(backups(), "g", scan, at);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->count, 0);
  EXPECT_EQ(kept->folder, "");
  EXPECT_FALSE(std::filesystem::exists(backups()));
}

TEST_F(KeepReplaced, AFolderWhereTheCopyGoesFailsBeforeAnythingIsRestored) {
  plan({"G", "progress.sav"}, "cloud");
  local("G/progress.sav", "mine");
  std::filesystem::create_directories(backups());
  ASSERT_FALSE(writeFile(backups() + "/_pull-2026-01-01T00-00-00Z", "a file in the way"));
  auto kept = keepReplacedFiles(backups(), "g", scan, at);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().message().find("not a real directory"), std::string::npos) << kept.error().message();
  EXPECT_EQ(*readFile(saves() + "/G/progress.sav"), "mine");
}

}  // namespace
}  // namespace kiv
