/*
 * Exercises moveAside, the durability helpers, the root probe and the temp cleanup on real
 * folders. The fixture lists files through switchInventoryRoots and passes the resulting records
 * to moveAside, so the destinations checked are those the inventory computed. Failures come from
 * changing the tree between listing and move, or from swapping the hooks syncDirForBackup,
 * flushBackupForMove and moveNoReplaceForCopy for the length of a scope. The move tests look at
 * both ends: what the backup holds and whether the source is still there.
 */
#include "saves/account/backups.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/path.h"
#include "localfs/exact_move.h"
#include "localfs/testing/moves.h"
#include "localfs/testing/slots.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "saves/account/testing/fixture.h"

namespace kiv {
namespace {

using localfs::testing::readFile;
using localfs::testing::SlotGuard;
using localfs::testing::TempDir;
using localfs::testing::tempNames;
using localfs::testing::writeFile;
using P = ledgerPattern;

// lstat doesn't follow a final link, so a dangling link counts as existing. Every lstat error
// reads as absent, not just a missing name.
bool exists(std::string_view path) { return bool(platform::lstat(path)); }

// pattern takes root when the fixture is built, while backup and inventory read top at each call.
// A test may therefore point top elsewhere in its body, but a later change to root would not reach
// pattern.
struct Backups : testing::SwitchFixture {
  P pattern{root, "MyGame/**", false};
  // Rebuilds the destination that switchInventoryIn gives a file when the tree isn't in the legacy
  // layout: "p1/save.sav" becomes top/mygame/<namespaceID>/p1/save.sav.
  std::string backup(std::string_view rel) const {
    return nativepath::join(nativepath::join(nativepath::join(top, "mygame"), pattern.namespaceID()), rel);
  }
  // A failed listing is recorded and yields an empty list, so callers never dereference an error.
  std::vector<switchMove> inventory() {
    auto inv = switchInventoryRoots(top, ledger({pattern}));
    EXPECT_TRUE(inv) << inv.error().message();
    return inv ? inv->moves : std::vector<switchMove>{};
  }
};

TEST_F(Backups, EveryFileMovesAside) {
  file("MyGame/p1/save.sav", "one");
  file("MyGame/options.ini", "two");
  for (const auto& m : inventory()) ASSERT_FALSE(moveAside(m)) << m.src;
  EXPECT_EQ(readFile(backup("p1/save.sav")).value_or(""), "one");
  EXPECT_EQ(readFile(backup("options.ini")).value_or(""), "two");
  EXPECT_FALSE(exists(rootPath("MyGame/p1/save.sav")));
  EXPECT_FALSE(exists(rootPath("MyGame/options.ini")));
  EXPECT_TRUE(exists(rootPath("MyGame/p1"))) << "folders stay";
}

TEST_F(Backups, AcrossVolumes) {
  localfs::testing::OtherVolume other;
  if (!other.why().empty()) GTEST_SKIP() << other.why();
  // Must be set before inventory(), because each switchMove carries its own dst and top.
  top = nativepath::join(other.path(), "save-backups/_switch-x");
  file("MyGame/save.sav", "far");
  for (const auto& m : inventory()) ASSERT_FALSE(moveAside(m)) << m.src;
  EXPECT_EQ(readFile(backup("save.sav")).value_or(""), "far");
  EXPECT_FALSE(exists(rootPath("MyGame/save.sav")));
  // A rename can't cross volumes, so the bytes have to be copied; no temporary name may outlive
  // that copy.
  EXPECT_TRUE(tempNames(top).empty());
}

// An existing backup with the same bytes: the source just goes. With other
// bytes: the next free "~n" name.
TEST_F(Backups, ExistingBackupNames) {
  // existing[i] is written as save.sav for 0 and save.sav~i after that. In the last case save.sav
  // differs but save.sav~1 already holds "mine", so the source is dropped there and no save.sav~2
  // appears.
  struct Case {
    std::vector<std::string> existing;  // bytes of save.sav, save.sav~1, ...
    std::string want;                   // where "mine" ends up
  } cases[] = {
      {{"mine"}, "save.sav"},
      {{"older"}, "save.sav~1"},
      {{"older", "old"}, "save.sav~2"},
      {{"older", "mine"}, "save.sav~1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " after " + std::to_string(c.existing.size()));
    // Backups left by the case before would occupy names and shift the expected "~n".
    ASSERT_FALSE(localfs::testing::removeAll(top));
    for (size_t i = 0; i < c.existing.size(); i++) {
      std::string name = i == 0 ? "save.sav" : "save.sav~" + std::to_string(i);
      ASSERT_FALSE(localfs::mkdirAllDurable(nativepath::dir(backup(name)), 0700));
      ASSERT_FALSE(writeFile(backup(name), c.existing[i]));
    }
    file("MyGame/save.sav", "mine");
    for (const auto& m : inventory()) ASSERT_FALSE(moveAside(m));
    EXPECT_FALSE(exists(rootPath("MyGame/save.sav")));
    EXPECT_EQ(readFile(backup(c.want)).value_or(""), "mine");
    for (size_t i = 0; i < c.existing.size(); i++) {
      std::string name = i == 0 ? "save.sav" : "save.sav~" + std::to_string(i);
      // Bytes that were there before must be unchanged; where want is one of the existing names,
      // they already were "mine".
      EXPECT_EQ(readFile(backup(name)).value_or(""), name == c.want ? "mine" : c.existing[i]);
    }
    // With "older" and "old" in place the file goes to save.sav~2, and this checks that save.sav~3
    // wasn't made as well.
    EXPECT_FALSE(exists(backup("save.sav~" + std::to_string(c.existing.size() + 1))));
  }
}

TEST_F(Backups, ChangedFolderOrSourceStaysPut) {
  file("MyGame/p1/save.sav", "one");
  file("MyGame/p2/save.sav", "two");
  file("MyGame/p3/save.sav", "three");
  // Listed before the changes below, so each record holds the identity its folder had then.
  std::vector<switchMove> moves = inventory();
  ASSERT_EQ(moves.size(), 3u);
  // p1 renamed away and back as another folder; p2 only renamed; p3's
  // file replaced by a folder.
  ASSERT_FALSE(platform::rename(rootPath("MyGame/p1"), rootPath("MyGame/old1"), 0));
  // The path is spelled as before, so only the recorded identity gives the new folder away. The
  // old one lives on as old1, which keeps its identity in use and stops the file system from
  // handing it to the new folder.
  file("MyGame/p1/save.sav", "new one");
  ASSERT_FALSE(platform::rename(rootPath("MyGame/p2"), rootPath("MyGame/P2moved"), 0));
  ASSERT_FALSE(platform::removeFile(rootPath("MyGame/p3/save.sav")));
  ASSERT_FALSE(platform::mkdir(rootPath("MyGame/p3/save.sav"), 0700));
  for (size_t i = 0; i < 3; i++) {
    Error err = moveAside(moves[i]);
    EXPECT_TRUE(is(err, localfs::errFolderChanged)) << err.message();
    // The message is built from the record's own src, so the test doesn't depend on the order of
    // the listing.
    EXPECT_EQ(err.message(), moves[i].src + ": " + localfs::errFolderChanged.message());
  }
  EXPECT_EQ(readFile(rootPath("MyGame/p1/save.sav")).value_or(""), "new one");
  EXPECT_EQ(readFile(rootPath("MyGame/P2moved/save.sav")).value_or(""), "two");
  // The source is verified before any backup folder is made, so a refused move leaves not even top
  // behind.
  EXPECT_FALSE(exists(top));
}

TEST_F(Backups, SourceGoneSinceTheListingIsDone) {
  file("MyGame/save.sav");
  std::vector<switchMove> moves = inventory();
  ASSERT_FALSE(platform::removeFile(rootPath("MyGame/save.sav")));
  // Success here lets a run go on when a listed file has vanished; there is nothing left to back
  // up.
  EXPECT_FALSE(moveAside(moves.at(0)));
}

TEST_F(Backups, DurabilityFailuresKeepTheSource) {
  file("MyGame/save.sav", "mine");
  std::vector<switchMove> moves = inventory();
  const switchMove& m = moves.at(0);
  {
    // The guard's scope ends before the second half, which needs the real folder sync again.
    SlotGuard g(localfs::syncDirForBackup);
    localfs::syncDirForBackup = [](std::string_view) { return newError("no sync"); };
    Error err = moveAside(m);
    EXPECT_EQ(err.message(), sprintf("the backup folder %s can't be made durable, so %s stays: no sync",
                                     nativepath::dir(m.dst), m.src));
  }
  // A backup that already holds the same bytes sends moveAside down the path that only removes the
  // source. That removal has to wait for flushBackupForMove.
  ASSERT_FALSE(writeFile(m.dst, "mine"));
  {
    SlotGuard g(flushBackupForMove);
    flushBackupForMove = [](std::string_view, std::string_view) { return newError("no flush"); };
    Error err = moveAside(m);
    EXPECT_EQ(err.message(),
              sprintf("the backup %s can't be made durable, so %s stays: no flush", m.dst, m.src));
  }
  // Read after both failures: neither may cost the only source file.
  EXPECT_EQ(readFile(m.src).value_or(""), "mine");
}

TEST(BackupDurability, ChainAndTreeStopAtTheBackupRoot) {
  TempDir dir;
  std::string backupRoot = dir.join("save-backups"), top = nativepath::join(backupRoot, "_switch-x");
  ASSERT_FALSE(localfs::mkdirAllDurable(nativepath::join(top, "a/b"), 0700));
  ASSERT_FALSE(localfs::mkdirAllDurable(nativepath::join(top, "c"), 0700));
  std::vector<std::string> synced;
  SlotGuard g(localfs::syncDirForBackup);
  // Records the order of the syncs instead of doing them; an empty Error means success.
  localfs::syncDirForBackup = [&](std::string_view p) {
    synced.emplace_back(p);
    return Error();
  };
  ASSERT_FALSE(syncBackupChain(nativepath::join(top, "a/b"), top));
  // Deepest folder first, then each parent, ending with the backup root; the temp folder above it
  // is not synced.
  EXPECT_EQ(synced, (std::vector<std::string>{nativepath::join(top, "a/b"), nativepath::join(top, "a"), top,
                                              backupRoot}));
  synced.clear();
  ASSERT_FALSE(syncBackupTree(top));
  // Children come before their parent and each folder appears once: a/b, a, c, then top and the
  // backup root.
  EXPECT_EQ(synced, (std::vector<std::string>{nativepath::join(top, "a/b"), nativepath::join(top, "a"),
                                              nativepath::join(top, "c"), top, backupRoot}));
  synced.clear();
  EXPECT_FALSE(syncBackupTree(nativepath::join(backupRoot, "_switch-none")));
  // With no switch folder even the backup root is left unsynced.
  EXPECT_TRUE(synced.empty());
}

TEST(ProbeBackupRoot, NoReplaceRenameOrTheMessage) {
  TempDir dir;
  std::string root = dir.join("save-backups");
  ASSERT_FALSE(probeBackupRoot(root));
  // Nothing made this folder before the probe, so the probe creates it and also takes its own
  // files away again.
  EXPECT_TRUE(platform::readDir(root)->empty());

  SlotGuard g(localfs::moveNoReplaceForCopy);
  // Stands in for a file system that has no rename that refuses to replace.
  localfs::moveNoReplaceForCopy = [](std::string_view, std::string_view) {
    return errorf("%w: %v", localfs::errNoReplaceUnsupported, newError("renameat2: invalid argument"));
  };
  Error err = probeBackupRoot(root);
  EXPECT_EQ(err.message(), "kiv can't make safe backups on " + root + "; move the kiv state folder to another drive");
  // The text leaves out the cause, but the error still wraps it, so callers can test for it.
  EXPECT_TRUE(is(err, localfs::errNoReplaceUnsupported));
  EXPECT_TRUE(platform::readDir(root)->empty());
}

TEST(RemoveSwitchTemps, OnlyTemporaryFiles) {
  TempDir dir;
  std::string top = dir.join("_switch-x");
  ASSERT_FALSE(removeSwitchTemps(top)) << "a missing folder is fine";
  ASSERT_FALSE(localfs::mkdirAllDurable(nativepath::join(top, "mygame/ns"), 0700));
  // The first three names go. Of the others, ".kiv-.tmp" has nothing between prefix and suffix,
  // "save.tmp" lacks the prefix and "keep.sav" has neither.
  for (const char* name : {".kiv-1.tmp", "mygame/ns/.kiv-22.tmp", "mygame/.kiv-3.tmp.probe.tmp", "keep.sav",
                           "mygame/ns/.kiv-.tmp", "mygame/ns/save.tmp"}) {
    ASSERT_FALSE(writeFile(nativepath::join(top, name), "x"));
  }
  ASSERT_FALSE(removeSwitchTemps(top));
  // ".kiv-.tmp" is still on disk here, so tempNames has to draw the same line as
  // removeSwitchTemps.
  EXPECT_TRUE(tempNames(top).empty());
  for (const char* name : {"keep.sav", "mygame/ns/.kiv-.tmp", "mygame/ns/save.tmp"}) {
    EXPECT_TRUE(exists(nativepath::join(top, name))) << name;
  }
}

}  // namespace
}  // namespace kiv
