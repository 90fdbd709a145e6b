// The switch's moves cut off by a kill at every rename, link and unlink
// (strace), then run again to the end.
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/path.h"
#include "localfs/testing/kill_steps.h"
#include "localfs/testing/moves.h"
#include "saves/account/testing/fixture.h"

namespace kiv {
namespace {

using localfs::testing::found;
using localfs::testing::Tree;

// A few hundred files, some in the same folder, some deeper.
Tree saves(size_t n) {
  Tree t;
  for (size_t i = 0; i < n; i++) {
    t[sprintf("p%d/%s/save%03d.sav", int(i % 4), i % 3 ? "slot" : "a/b", int(i))] =
        std::string(1 + i * 53 % 3000, char('A' + i % 26));
  }
  return t;
}

struct MoveAsideKilled : testing::SwitchFixture {
  void run(size_t files) {
    ledgerPattern pattern{root, "MyGame/**", false};
    std::string backups = nativepath::join(nativepath::join(top, "mygame"), pattern.namespaceID());
    std::string game = rootPath("MyGame");
    Tree want = saves(files);
    localfs::testing::killAtEveryStep({
        {KIV_SWITCH_HELPER, "moveaside", top, root, "MyGame/**"},
        [&] {
          ASSERT_FALSE(localfs::testing::removeAll(game));
          ASSERT_FALSE(localfs::testing::removeAll(top));
          ASSERT_FALSE(localfs::testing::plant(game, want));
        },
        [&](const std::string& when) {
          // Each file in exactly one place, or in two with the same bytes;
          // never in none, and no backup under another name.
          Tree left = found(game), moved = found(top);
          for (const auto& [rel, bytes] : want) {
            std::string backup = "mygame/" + pattern.namespaceID() + "/" + rel;
            bool here = left.contains(rel), there = moved.contains(backup);
            EXPECT_TRUE(here || there) << when << ": " << rel << " is lost";
            if (here) {
              EXPECT_EQ(left[rel], bytes) << when << ": " << rel;
            }
            if (there) {
              EXPECT_EQ(moved[backup], bytes) << when << ": backup of " << rel;
            }
          }
          EXPECT_LE(moved.size(), want.size()) << when << ": backups under other names";
        },
        [&](const std::string& when) {
          EXPECT_EQ(found(backups), want) << when;
          EXPECT_TRUE(found(game).empty()) << when;
          EXPECT_TRUE(localfs::testing::tempNames(top).empty()) << when;
        },
    });
  }
};

// tmpfs, where a folder sync costs nothing, keeps the few hundred runs short.
TEST_F(MoveAsideKilled, OneVolume) {
  localfs::testing::OtherVolume shm;
  if (!shm.why().empty()) GTEST_SKIP() << shm.why();
  root = nativepath::join(shm.path(), "roaming");
  top = nativepath::join(shm.path(), "state/kiv/save-backups/_switch-2026-01-31T09-15-00Z");
  run(200);
}

TEST_F(MoveAsideKilled, AcrossVolumes) {
  localfs::testing::OtherVolume shm;
  if (!shm.why().empty()) GTEST_SKIP() << shm.why();
  top = nativepath::join(shm.path(), "save-backups/_switch-2026-01-31T09-15-00Z");
  run(20);
}

}  // namespace
}  // namespace kiv
