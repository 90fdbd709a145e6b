/*
 * Checks the native context and the folder finders by setting environment variables and comparing
 * exact results. Both tests skip unless nativeOSKey is "linux", because the expected folders are
 * Linux ones. All cases share one process environment, so each sets the variables it depends on
 * before it calls the code. The fixture holds the environment guard and puts back the known-folder
 * lookup that FolderFinders replaces.
 */
#include "saves/locations/context.h"

#include <gtest/gtest.h>

#include <optional>

#include "saves/locations/folder_finders.h"
#include "saves/locations/testing/env_guard.h"

namespace kiv {
namespace {

class EnvTest : public ::testing::Test {
 protected:
  void set(const std::string& name, std::optional<std::string> value) {
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    Error err = env_.set(name, value);
    ASSERT_FALSE(err) << err.message();
  }
  // The lookup is a global that outlives the test. TearDown also runs after a fatal assertion, so
  // a replacement can't leak into the next test.
  void TearDown() override { localAppDataLookup = localAppDataKnown; }

 private:
  reference::envGuard env_;
};

using Roots = std::vector<saveRoot>;

TEST_F(EnvTest, NativeContextOnLinux) {
  if (nativeOSKey != "linux") GTEST_SKIP() << "the Linux roots";
  struct Case {
    // nullopt stands for an unset variable.
    std::optional<std::string> home, config, data;
    Roots want;
  };
  const std::vector<Case> cases = {
      {"/h", std::nullopt, std::nullopt,
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/h/.config"}, {"XDG_DATA_HOME", "/h/.local/share"}}},
      {"/h", "/c", "/d", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}}},
      // Relative values fall back to the defaults below HOME.
      {"/h", "rel", "rel", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/h/.config"}, {"XDG_DATA_HOME", "/h/.local/share"}}},
      // Roots are always absolute: a relative HOME gives none of its own.
      {"h", "/c", std::nullopt, {{"XDG_CONFIG_HOME", "/c"}}},
      {std::nullopt, std::nullopt, "/d", {{"XDG_DATA_HOME", "/d"}}},
  };
  for (const auto& c : cases) {
    set("HOME", c.home);
    set("XDG_CONFIG_HOME", c.config);
    set("XDG_DATA_HOME", c.data);
    // Built anew for each case, since the environment is read during this call.
    saveContext ctx = nativeSaveContext();
    EXPECT_EQ(ctx.osKey, "linux");
    EXPECT_FALSE(ctx.foldCase());
    // Vector equality covers the order of the roots too, which decides ties in deepestRoot.
    EXPECT_EQ(ctx.roots, c.want) << c.home.value_or("(unset)");
  }
}

TEST_F(EnvTest, FolderFinders) {
  if (nativeOSKey != "linux") GTEST_SKIP() << "the Linux folders";
  set("HOME", "/h");
  set("XDG_CONFIG_HOME", "/c");
  set("XDG_DATA_HOME", std::nullopt);
  // XDG_DATA_HOME is unset, so this comes from HOME, while the config folder is set apart to keep
  // the two state folders distinguishable.
  EXPECT_EQ(dataLocalDirOn("linux"), "/h/.local/share");
  EXPECT_EQ(*saveStateRoot(), "/c/kiv/saves-state");
  EXPECT_EQ(*desktopSessionsDir(), "/h/.local/share/kiv/sessions");
  auto dirs = syncStateDirs();
  ASSERT_TRUE(dirs) << dirs.error().message();
  EXPECT_EQ(dirs->cli, "/c/kiv/saves-state");
  EXPECT_EQ(dirs->desktop, "/h/.local/share/kiv");

  // The "windows" key asks the known-folder lookup, which tests replace.
  localAppDataLookup = [] { return Result<std::string>(R"(C:\Users\p\AppData\Local)"); };
  EXPECT_EQ(dataLocalDirOn("windows"), R"(C:\Users\p\AppData\Local)");
  // A failed lookup comes back as an empty string, which addRoot drops.
  localAppDataLookup = [] { return Result<std::string>(fail(newError("no known folder"))); };
  EXPECT_EQ(dataLocalDirOn("windows"), "");

  set("HOME", std::nullopt);
  set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(dataLocalDirOn("linux"), "");
  EXPECT_EQ(desktopSessionsDir().error().message(), "the local application data folder can't be determined");
  // Both folders fail here and the CLI's is reported. Setting XDG_CONFIG_HOME next lets that one
  // pass and brings out the desktop error.
  EXPECT_EQ(syncStateDirs().error().message(),
            "the kiv CLI's sync state folder can't be determined: neither $XDG_CONFIG_HOME nor $HOME are defined");
  set("XDG_CONFIG_HOME", "/c");
  EXPECT_EQ(syncStateDirs().error().message(),
            "the kiv desktop app's sync state folder (the local application data folder) can't be determined");
}

}  // namespace
}  // namespace kiv
