/*
 * Checks the host lookups by setting environment variables and comparing whole paths, and the
 * marker test with real entries in a temporary folder. The path test changes the variables step by
 * step, so each group of checks depends on the settings left by the ones before it.
 */
#include "localfs/desktop.h"

#include <gtest/gtest.h>

#include "base/config.h"
#include "localfs/testing/env.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"

namespace kiv::localfs {
namespace {

TEST(DesktopFiles, PathsUnderTheHostFolders) {
  // On Windows the variables set below don't steer the local data folder, so the expected paths
  // would not apply.
  if constexpr (kWindows) GTEST_SKIP() << "the folders come from the shell";
  testing::ScopedEnv env;
  env.set("HOME", "/home/p");
  env.set("XDG_DATA_HOME", "/data");
  env.set("XDG_CONFIG_HOME", "/conf");
  EXPECT_EQ(*desktopSessionsDir(), "/data/kiv/sessions");
  EXPECT_EQ(*desktopStateDir(), "/data/kiv");
  EXPECT_EQ(*desktopSavesyncDir(), "/data/kiv/savesync");
  EXPECT_EQ(*desktopAppsDir(), "/data/kiv/apps");
  EXPECT_EQ(*desktopSavedeclsDir(), "/data/kiv/savedecls");
  EXPECT_EQ(*desktopCredentialsPath(), "/conf/kivdesk/credentials.json");

  // A relative data folder is no root: the default under the home folder.
  env.set("XDG_DATA_HOME", "rel");
  EXPECT_EQ(*desktopSessionsDir(), "/home/p/.local/share/kiv/sessions");
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(*desktopSavedeclsDir(), "/home/p/.local/share/kiv/savedecls");
  EXPECT_EQ(*desktopCredentialsPath(), "/home/p/.config/kivdesk/credentials.json");

  // Both XDG variables are already unset, so removing HOME takes away the last source of a data
  // folder.
  env.set("HOME", std::nullopt);
  auto none = desktopSessionsDir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the local application data folder can't be determined");
}

TEST(DesktopFiles, MarkerPresenceOnly) {
  testing::TempDir dir;
  // The slug is lower-cased in the file name, so "MyGame" and "MYGAME" share one marker.
  EXPECT_EQ(desktopMarkerPathIn(dir.path(), "MyGame"), dir.join("mygame.desktop"));
  EXPECT_FALSE(*desktopMarkerExistsIn(dir.path(), "MyGame"));
  // Any entry counts, even a folder or a dangling link.
  ASSERT_FALSE(platform::mkdir(dir.join("other.desktop"), 0700));
  EXPECT_TRUE(*desktopMarkerExistsIn(dir.path(), "Other"));
  if constexpr (!kWindows) {
    ASSERT_FALSE(platform::symlink(dir.join("nowhere"), dir.join("mygame.desktop")));
    EXPECT_TRUE(*desktopMarkerExistsIn(dir.path(), "MYGAME"));
  }
  // A regular file stands in for the lock folder. Platforms may report that as a missing entry or
  // as another error; the one wrong answer is that a marker exists.
  ASSERT_FALSE(testing::writeFile(dir.join("f"), ""));
  auto bad = desktopMarkerExistsIn(dir.join("f"), "x");
  EXPECT_TRUE(!bad || !*bad);
}

}  // namespace
}  // namespace kiv::localfs
