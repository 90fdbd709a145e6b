#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/format.h"
#include "localfs/testing/tempdir.h"
#include "saves/archive/pack.h"

namespace kiv {
namespace {

TEST(PackPosix, PipesAndChangingFiles) {
  localfs::testing::TempDir dir;
  // A pipe is refused without being opened: opening it would wait for a writer.
  std::string pipe = dir.join("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  struct Case {
    saveFile file;
    std::string want;
  } cases[] = {
      {{pipe, "APPDATA/G/pipe"}, sprintf("read save file %s: not a regular file", pipe)},
      // Reports size 0 but has content: it changes while being packed.
      {{"/proc/self/status", "APPDATA/G/status"}, "save file /proc/self/status changed while it was packed; try again"},
  };
  for (const auto& c : cases) {
    auto packed = packSaves({c.file});
    ASSERT_FALSE(packed) << c.want;
    EXPECT_EQ(packed.error().message(), c.want);
  }
  auto local = scanLocal({{pipe, "APPDATA/G/pipe"}});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), sprintf("read save file %s: not a regular file", pipe));
}

}  // namespace
}  // namespace kiv
