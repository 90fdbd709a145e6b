/*
 * Each test lays out real files in temporary folders, builds a ledger of patterns over them and
 * compares the inventory made from it with the moves it should give. The cases follow the
 * inventory in order: how destinations are named in the new and the legacy layout, what is left
 * out, where the limits stop it, and what a changed root does. An Error is true when something
 * failed, so ASSERT_FALSE around a file operation demands that it worked, while a Result is true
 * on success.
 */
#include "saves/account/inventory.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/path.h"
#include "localfs/durable.h"
#include "localfs/testing/env.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"
#include "saves/account/testing/fixture.h"
#include "saves/locations/realdirs.h"

namespace kiv {
namespace {

using localfs::testing::TempDir;
using localfs::testing::writeFile;
using P = ledgerPattern;
using Inventory = testing::SwitchFixture;

TEST_F(Inventory, Layouts) {
  file("MyGame/p1/save.sav");
  file("MyGame/options.ini");
  file("MyGame/p1/extra.dat");
  // The literal start of each glob decides what stays in the destination: below MyGame for tree,
  // below MyGame/p1 for sav, and just the name for one.
  P tree{root, "MyGame/**", false}, one{root, "MyGame/options.ini", false}, sav{root, "MyGame/p1/*.sav", false};
  std::string t = tree.namespaceID(), o = one.namespaceID();

  EXPECT_EQ(listed(ledger({tree})), (std::vector<std::string>{
                                        "mygame/" + t + "/options.ini",
                                        "mygame/" + t + "/p1/extra.dat",
                                        "mygame/" + t + "/p1/save.sav",
                                    }));
  EXPECT_EQ(listed(ledger({one})), (std::vector<std::string>{"mygame/" + o + "/options.ini"}));
  // Covered twice: listed once, with the first pattern.
  EXPECT_EQ(listed(ledger({tree, sav})).size(), 3u);
  EXPECT_EQ(listed(ledger({sav, tree})).front(), "mygame/" + sav.namespaceID() + "/save.sav");
  // Patterns that don't compile take no part.
  EXPECT_TRUE(listed(ledger({P{"{INSTALL_DIR}", "saves/**", false}, P{root, "**", false}})).empty());
}

TEST_F(Inventory, LegacyFolderKeepsNumberedPatterns) {
  file("MyGame/a.sav");
  file("Other/b.sav");
  // The digit-named folder inside a slug folder is all that marks the layout as legacy, so it must
  // exist before anything is listed.
  ASSERT_FALSE(localfs::mkdirAllDurable(nativepath::join(top, "mygame/0"), 0700));
  auto legacy = legacyBackupLayout(top);
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(*legacy);
  EXPECT_EQ(listed(ledger({P{root, "MyGame/*.sav", false}, P{root, "Other/*.sav", false}})),
            (std::vector<std::string>{"mygame/0/a.sav", "mygame/1/b.sav"}));
}

// The cases sit on both sides of the 11-digit limit. A namespaceID has 12 hex digits and may by
// chance hold no letters, so length has to tell it from a position.
TEST_F(Inventory, LegacyLayoutTable) {
  struct Case {
    const char* folder;  // below the switch folder; "" for none
    bool legacy;
  } cases[] = {
      {"", false},
      {"mygame/12", true},
      {"mygame/01234567890", true},
      {"mygame/012345678901", false},  // 12 digits: a namespace's length
      {"mygame/6167b1783e31", false},
      {"mygame/1a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // A fresh folder for each case keeps one case's digit folder from deciding the next.
    TempDir t;
    std::string sw = t.join("_switch-x");
    if (*c.folder) {
      ASSERT_FALSE(localfs::mkdirAllDurable(nativepath::join(sw, c.folder), 0700));
    }
    auto legacy = legacyBackupLayout(sw);
    ASSERT_TRUE(legacy) << legacy.error().message();
    EXPECT_EQ(*legacy, c.legacy);
  }
}

TEST_F(Inventory, ReservedFilesAreNotListed) {
  // The backup root, the lock folder and temporary files lie under the
  // pattern but are never save files, so a resumed switch doesn't list
  // its own backups.
  ASSERT_FALSE(localfs::mkdirAllDurable(top, 0700));
  ASSERT_FALSE(writeFile(nativepath::join(top, "old.sav"), "b"));
  ASSERT_FALSE(localfs::mkdirAllDurable(dir.join("state/kiv/locks"), 0700));
  ASSERT_FALSE(writeFile(dir.join("state/kiv/locks/_account.json"), "{}"));
  // This file sits beside the reserved ones and must be listed, which proves that the walk came
  // this far.
  ASSERT_FALSE(writeFile(dir.join("state/kiv/mine.sav"), "m"));
  ASSERT_FALSE(writeFile(dir.join("state/kiv/.kiv-123.tmp"), "t"));
  P p{dir.join("state"), "kiv/**", false};
  EXPECT_EQ(listed(ledger({p})), (std::vector<std::string>{"mygame/" + p.namespaceID() + "/mine.sav"}));
}

TEST_F(Inventory, FileLimit) {
  for (int i = 0; i < 4; i++) file(sprintf("MyGame/s%d.sav", i));
  machineAccount a = ledger({P{root, "MyGame/*.sav", false}});
  // The limit is inclusive: four files pass a limit of 4 and fail a limit of 3.
  EXPECT_EQ(listed(a, {4, maxSwitchNameBytes}).size(), 4u);
  auto roots = captureRoots(a);
  ASSERT_TRUE(roots);
  auto moves = switchInventoryIn(top, a, *roots, {3, maxSwitchNameBytes});
  ASSERT_FALSE(moves);
  EXPECT_EQ(moves.error().message(), "mygame: more than 3 save files or 64 MiB of file names to move");
  // The four paths are equally long, so room for about two of them runs out long before 100 files
  // do.
  auto bytes = switchInventoryIn(top, a, *roots, {100, 2 * rootPath("MyGame/s0.sav").size()});
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().message().find("more than 100 save files"), std::string::npos);
}

TEST_F(Inventory, MissingOrReplacedRootStopsEverything) {
  file("MyGame/a.sav");
  machineAccount a = ledger({P{root, "MyGame/**", false}});
  auto roots = captureRoots(a);
  ASSERT_TRUE(roots);
  EXPECT_FALSE(roots->check(a));

  // Another folder under the same name.
  ASSERT_FALSE(platform::rename(root, dir.join("unplugged"), 0));
  // The old folder still exists under its other name, so its identity can't be reused for this
  // one. The new root is empty, and without the identity check it would pass for a root with no
  // saves.
  ASSERT_FALSE(platform::mkdir(root, 0700));
  auto moves = switchInventoryIn(top, a, *roots);
  ASSERT_FALSE(moves);
  const auto* missing = as<rootMissingError>(moves.error());
  ASSERT_NE(missing, nullptr) << moves.error().message();
  EXPECT_EQ(missing->root, root);
  EXPECT_FALSE(platform::lstat(top)) << "nothing is made before the moves";

  // Gone altogether: the switch can't even begin.
  ASSERT_FALSE(platform::removeDir(root));
  auto again = captureRoots(a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            sprintf("%s holds saves kiv tracks but isn't available; reconnect it, or stop tracking it (its files "
                    "won't be backed up)\nto stop tracking it: kiv saves forget %q",
                    root, root));
  // The %q in the message doubles the backslash: C:\Games is shown as "C:\\Games".
  EXPECT_EQ(rootMissingError("C:\\Games").message().substr(rootMissingError("C:\\Games").message().find('\n')),
            "\nto stop tracking it: kiv saves forget \"C:\\\\Games\"");
}

TEST_F(Inventory, MoveRecordsWhereTheFileLives) {
  file("MyGame/p1/save.sav");
  P p{root, "MyGame/**", false};
  auto inv = switchInventoryRoots(top, ledger({p}));
  ASSERT_TRUE(inv) << inv.error().message();
  ASSERT_EQ(inv->moves.size(), 1u);
  const switchMove& m = inv->moves[0];
  EXPECT_EQ(m.slug, "mygame");
  EXPECT_EQ(m.root, root);
  EXPECT_EQ(m.relDir, (std::vector<std::string>{"MyGame", "p1"}));
  // The temporary folder may itself be reached through a link, so src is compared with the
  // resolved root, while m.root keeps the ledger's spelling.
  EXPECT_EQ(m.src, nativepath::join(realRootOr(root), "MyGame/p1/save.sav"));
  EXPECT_EQ(m.top, top);
  // The identity is that of p1, the folder that directly holds the file, not that of the root.
  EXPECT_EQ(m.dirID, *localfs::dirIdentity(rootPath("MyGame/p1")));
  EXPECT_TRUE(inv->roots.ids.contains(root));
}

}  // namespace
}  // namespace kiv
