/*
 * Tests run moveFile, openExactSource, removeIfIdentical, dirIdentity and their helpers against
 * real files in temporary folders. The move tests share a fixture with a written source and a free
 * destination name. To reach the link and copy paths on one volume, they overwrite the function
 * slots renameOnlyForMove, hardLinkForMove and moveNoReplaceForCopy, each after making a SlotGuard
 * for it. How a file was moved is read from its identity (same file or copy), from what the
 * placement callback saw at both paths, and from the temporary names left behind.
 */
#include "localfs/exact_move.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/config.h"
#include "base/format.h"
#include "base/path.h"
#include "localfs/testing/moves.h"
#include "localfs/testing/slots.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"
#include "platform/host.h"

namespace kiv::localfs {
namespace {

using testing::OtherVolume;
using testing::readFile;
using testing::SlotGuard;
using testing::TempDir;
using testing::tempNames;
using testing::writeFile;


// A failed lookup marks the test as failed but goes on with a default id. Two failed lookups would
// compare equal, so the recorded failure is what keeps such a test from passing.
fileID idOf(std::string_view path) {
  auto fi = platform::identify(path);
  EXPECT_TRUE(fi) << fi.error().message();
  return fi ? fi->id : fileID{};
}

// A symbolic link counts as present even when its target is gone, since lstat looks at the link
// itself. Any lstat error reads as absent, not only "not found".
bool exists(std::string_view path) { return bool(platform::lstat(path)); }

// A read error comes back as text in angle brackets, so a comparison with the expected bytes fails
// and shows the reason instead of reading an empty result.
std::string content(std::string_view path) {
  auto c = readFile(path);
  return c ? *c : "<" + c.error().message() + ">";
}

// Counts the calls of a placement callback and what it saw.
struct Placed {
  int calls = 0;
  // Both are overwritten on each call, so they show the state at the last one.
  bool srcThere = false, dstThere = false;
  // The callback keeps a pointer to this object, which must outlive the move; the paths are copied
  // into it. It reports success, so the move carries on.
  placedFunc fn(std::string src, std::string dst) {
    return [this, src, dst] {
      calls++;
      srcThere = exists(src);
      dstThere = exists(dst);
      return Error();
    };
  }
};

// The order of the members matters: dir is built first because the initialisers of src and dst
// call it. Only src is written, so dst is a free name.
struct MoveFixture : ::testing::Test {
  TempDir dir;
  std::string src = dir.join("save.sav"), dst = dir.join("backup.sav");
  // File helpers return an Error that is true on failure, hence ASSERT_FALSE for success here and
  // below.
  void SetUp() override { ASSERT_FALSE(writeFile(src, "old bytes")); }
};

// A rename gives the file its new name and takes the old one in a single step, so the callback
// already finds the source gone.
TEST_F(MoveFixture, OneVolumeRenamesTheFileItself) {
  fileID before = idOf(src);
  Placed p;
  ASSERT_FALSE(moveFile(src, dst, p.fn(src, dst)));
  EXPECT_EQ(p.calls, 1);
  EXPECT_TRUE(p.dstThere);
  EXPECT_FALSE(p.srcThere);  // after the rename
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(idOf(dst), before);  // the same file, not a copy
  EXPECT_TRUE(tempNames(dir.path()).empty());
}

// The callback count of 0 shows that the refusal comes before anything is placed, and both files
// keep their bytes.
TEST_F(MoveFixture, ExistingDestinationIsLeftAlone) {
  ASSERT_FALSE(writeFile(dst, "other"));
  Placed p;
  Error err = moveFile(src, dst, p.fn(src, dst));
  EXPECT_TRUE(platform::isExist(err)) << err.message();
  EXPECT_EQ(p.calls, 0);
  EXPECT_EQ(content(src), "old bytes");
  EXPECT_EQ(content(dst), "other");
}

// Needs a second volume; where there is none, the reason given by OtherVolume becomes the skip
// message.
TEST_F(MoveFixture, AcrossVolumesCopiesThenRemovesTheSource) {
  OtherVolume other;
  if (!other.why().empty()) GTEST_SKIP() << other.why();
  std::string far = nativepath::join(other.path(), "save.sav");
  Placed p;
  ASSERT_FALSE(moveFile(src, far, p.fn(src, far)));
  EXPECT_EQ(p.calls, 1);
  EXPECT_TRUE(p.dstThere);
  EXPECT_TRUE(p.srcThere);  // placed before the source goes
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(content(far), "old bytes");
  EXPECT_TRUE(tempNames(other.path()).empty());
}

// A writer that has the source open keeps it where it is: Windows refuses
// the exact open (no write sharing), Linux's read lease does the same. The
// rename is made to fail, as across volumes, since on Linux it would move
// the open file whole (and on Windows too, for this writer shares delete).
TEST_F(MoveFixture, WriterHoldingTheSourceKeepsIt) {
  SlotGuard g(renameOnlyForMove);
  renameOnlyForMove = [](std::string_view, std::string_view) { return newError("other volume"); };
  auto writer = platform::openFile(src, {platform::Access::readWrite});
  ASSERT_TRUE(writer) << writer.error().message();
  Placed p;
  Error err = moveFile(src, dst, p.fn(src, dst));
  EXPECT_TRUE(is(err, errSaveChanged)) << err.message();
  EXPECT_EQ(p.calls, 0);
  EXPECT_FALSE(exists(dst));
  // The refused move must leave the writer's handle usable. Its position is still 0, so "new"
  // replaces the first three bytes of "old bytes", which gives "new bytes".
  ASSERT_FALSE(writer->write("new"));
  ASSERT_FALSE(writer->close());
  EXPECT_EQ(content(src), "new bytes");
  EXPECT_TRUE(tempNames(dir.path()).empty());
}

// Here the rename succeeds and only the sync after it fails. The error must say that the file was
// moved, the callback still runs once, and no copy is tried, as the source is already gone.
TEST_F(MoveFixture, RenameThatTookEffectIsNeverCopied) {
  SlotGuard g(renameOnlyForMove);
  renameOnlyForMove = [](std::string_view from, std::string_view to) -> Error {
    // A failure of the real rename returns here, so the made-up sync error is reached only once
    // the file has moved.
    KIV_TRY(renameOnly(from, to));
    return makeError(platform::pathError("sync", std::string(nativepath::dir(to)), "",
                                         platform::ErrKind::other, 5, "input/output error"));
  };
  Placed p;
  Error err = moveFile(src, dst, p.fn(src, dst));
  EXPECT_EQ(err.message(), sprintf("%s was moved to %s, but the move isn't durable: sync %s: input/output error",
                                   src, dst, dir.path()));
  EXPECT_EQ(p.calls, 1);
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(content(dst), "old bytes");
}

// Where the file system cannot rename without replacing, the file is
// linked (the same file at both names, then the source name goes), and
// where it has no hard links either, copied.
TEST_F(MoveFixture, WithoutNoReplaceRenameLinksOrCopies) {
  SlotGuard g1(renameOnlyForMove);
  SlotGuard g2(hardLinkForMove);
  // The wrapped errNoReplaceUnsupported sets this failure apart from the plain rename errors in
  // the other tests, which lead to a copy.
  renameOnlyForMove = [](std::string_view, std::string_view) {
    return errorf("%w: %v", errNoReplaceUnsupported, newError("renameat2: invalid argument"));
  };
  fileID before = idOf(src);
  Placed p;
  ASSERT_FALSE(moveFile(src, dst, p.fn(src, dst)));
  EXPECT_EQ(p.calls, 1);
  // With a hard link both names exist while the callback runs; after a plain rename the source
  // would be gone by now.
  EXPECT_TRUE(p.srcThere);
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(idOf(dst), before);

  // The rename slot still fails. Now the link fails as well, with a kind that linkUnsupported
  // accepts, so only the copy is left. The file moved above, now at dst, serves as the source.
  hardLinkForMove = [](std::string_view a, std::string_view b) {
    return makeError(platform::pathError("link", std::string(a), std::string(b),
                                         platform::ErrKind::notSupported, 1, "operation not permitted"));
  };
  std::string again = dir.join("again.sav");
  ASSERT_FALSE(moveFile(dst, again, [] { return Error(); }));
  EXPECT_FALSE(exists(dst));
  EXPECT_EQ(content(again), "old bytes");
  EXPECT_NE(idOf(again), before);  // a copy this time
}

// When the fallback fails too, one message carries both reasons, the rename's first and the copy's
// in parentheses. The source stays, and the unplaced copy must not be left under a temporary name.
TEST_F(MoveFixture, FailedRenameAndCopyNameBoth) {
  SlotGuard g1(renameOnlyForMove);
  SlotGuard g2(moveNoReplaceForCopy);
  renameOnlyForMove = [](std::string_view, std::string_view) { return newError("rename failed"); };
  moveNoReplaceForCopy = [](std::string_view, std::string_view) { return newError("placing failed"); };
  Error err = moveFile(src, dst, [] { return Error(); });
  EXPECT_EQ(err.message(), "rename failed (copy: placing failed)");
  EXPECT_EQ(content(src), "old bytes");
  EXPECT_FALSE(exists(dst));
  EXPECT_TRUE(tempNames(dir.path()).empty());
}

// The callback runs after the copy has its final name but before the source is removed. Its error
// therefore leaves the full bytes at both paths: a duplicate, never a loss.
TEST_F(MoveFixture, PlacementErrorStopsTheCopyBeforeTheSourceGoes) {
  SlotGuard g(renameOnlyForMove);
  renameOnlyForMove = [](std::string_view, std::string_view) { return newError("not here"); };
  Error err = moveFile(src, dst, [] { return newError("can't make the backup durable"); });
  EXPECT_EQ(err.message(), "not here (copy: can't make the backup durable)");
  EXPECT_EQ(content(src), "old bytes");
  EXPECT_EQ(content(dst), "old bytes");
}

TEST_F(MoveFixture, ReadOnlySourceMovesAndStaysReadOnly) {
  ASSERT_FALSE(platform::chmod(src, 0444));
  // Flushing has to work on a file without write permission as well.
  ASSERT_FALSE(flushExisting(src));
  // 0222 masks the write bits of owner, group and others; 0444 & 0222 is 0, so the file is
  // read-only for all three.
  EXPECT_EQ(platform::lstat(src)->perm & 0222, 0u);
  ASSERT_FALSE(moveFile(src, dst, [] { return Error(); }));
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(platform::lstat(dst)->perm & 0222, 0u);
}

// A folder and a link are refused with errFolderChanged behind the path, while a missing path
// keeps the platform's "not found", so callers can tell the two apart.
TEST(ExactSource, WhatIsNoFileIsRefused) {
  TempDir dir;
  ASSERT_FALSE(platform::mkdir(dir.join("folder"), 0700));
  auto folder = openExactSource(dir.join("folder"));
  ASSERT_FALSE(folder);
  EXPECT_TRUE(is(folder.error(), errFolderChanged)) << folder.error().message();
  EXPECT_EQ(folder.error().message(), dir.join("folder") + ": " + errFolderChanged.message());

  auto missing = openExactSource(dir.join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotExist(missing.error())) << missing.error().message();

  // The link's target is a regular file that exists, so the refusal below can only be about the
  // link itself.
  ASSERT_FALSE(writeFile(dir.join("file"), "x"));
  if (platform::runningUnderWine()) GTEST_SKIP() << "Wine can't open a link itself (it answers not found)";
  // Making a symbolic link can need a privilege on Windows, so a failure skips the rest instead of
  // failing the test.
  if (Error err = platform::symlink(dir.join("file"), dir.join("link"))) {
    GTEST_SKIP() << "no symbolic links here: " << err.message();
  }
  auto link = openExactSource(dir.join("link"));
  ASSERT_FALSE(link);
  EXPECT_TRUE(is(link.error(), errFolderChanged)) << link.error().message();
}

TEST(ExactSource, ChangedSourceIsNotRemoved) {
  TempDir dir;
  std::string src = dir.join("a");
  ASSERT_FALSE(writeFile(src, "one"));
  auto s = openExactSource(src);
  ASSERT_TRUE(s) << s.error().message();
  // Nothing has touched the file since it was opened; the false expected here stands for "no
  // difference found".
  EXPECT_FALSE(s->unchanged());
  // An attribute change moves the change time (after a pause: file times
  // may advance only with the system's clock tick).
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_FALSE(platform::chmod(src, 0444));
  Error err = s->remove();
  EXPECT_TRUE(is(err, errSaveChanged)) << err.message();
  s->file().close().ignore();
  EXPECT_EQ(content(src), "one");
}

// The open handle still belongs to the file that held "one", while the path now names the one with
// "two". Removing by path alone would delete the wrong file, so remove() must notice the swap and
// keep it.
TEST(ExactSource, FileAtTheSourcesPathAgainIsKept) {
  TempDir dir;
  std::string src = dir.join("a"), other = dir.join("b");
  ASSERT_FALSE(writeFile(src, "one"));
  ASSERT_FALSE(writeFile(other, "two"));
  auto s = openExactSource(src);
  ASSERT_TRUE(s) << s.error().message();
  // A system that refuses to replace an open file can't produce this state, so the test is skipped
  // there.
  if (Error err = platform::rename(other, src, platform::kMoveReplaceExisting)) {
    GTEST_SKIP() << "an open source can't be replaced here: " << err.message();
  }
  Error err = s->remove();
  EXPECT_TRUE(is(err, errSaveChanged)) << err.message();
  EXPECT_EQ(content(src), "two");
}

// "save data" and "save date" are both nine bytes and differ only in the last, so equal size is
// not enough. A folder at the destination is a plain "not identical" without an error. The
// callback runs only for identical files, and the source goes in just that case.
TEST(RemoveIfIdentical, OnlyEqualBytesRemoveTheSource) {
  struct Case {
    const char* name;
    std::optional<std::string> dst;  // nullopt: a folder
    bool identical;
  } cases[] = {
      {"same bytes", "save data", true},
      {"same size, other bytes", "save date", false},
      {"other size", "save", false},
      {"a folder", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string src = dir.join("src"), dst = dir.join("dst");
    ASSERT_FALSE(writeFile(src, "save data"));
    // Both branches yield an Error, and c.dst is read only when it holds a value.
    ASSERT_FALSE(c.dst ? writeFile(dst, *c.dst) : platform::mkdir(dst, 0700));
    int placed = 0;
    identicalResult r = removeIfIdentical(src, dst, [&] {
      placed++;
      return Error();
    });
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.identical, c.identical);
    EXPECT_EQ(placed, c.identical ? 1 : 0);
    EXPECT_EQ(exists(src), !c.identical);
  }
}

// The removal through the handle of a read-only file: Windows' extended
// disposition ignores the attribute; where it is refused (Wine), the plain
// one after clearing it.
TEST(RemoveIfIdentical, ReadOnlySourceIsRemoved) {
  TempDir dir;
  std::string src = dir.join("src"), dst = dir.join("dst");
  ASSERT_FALSE(writeFile(src, "x"));
  ASSERT_FALSE(writeFile(dst, "x"));
  ASSERT_FALSE(platform::chmod(src, 0444));
  identicalResult r = removeIfIdentical(src, dst, [] { return Error(); });
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.identical);
  EXPECT_FALSE(exists(src));
}

// Unlike a folder at the destination, a missing one is reported as an error.
TEST(RemoveIfIdentical, MissingDestinationIsAnError) {
  TempDir dir;
  ASSERT_FALSE(writeFile(dir.join("src"), "x"));
  identicalResult r = removeIfIdentical(dir.join("src"), dir.join("dst"), [] { return Error(); });
  EXPECT_TRUE(platform::isNotExist(r.err)) << r.err.message();
  EXPECT_FALSE(r.identical);
}

// An identity belongs to the folder, not to its path: it differs between two folders and survives
// a rename. After the rename the old path answers "not found".
TEST(DirIdentity, RealFoldersOnly) {
  TempDir dir;
  ASSERT_FALSE(platform::mkdir(dir.join("a"), 0700));
  ASSERT_FALSE(platform::mkdir(dir.join("b"), 0700));
  ASSERT_FALSE(writeFile(dir.join("f"), "x"));
  auto a = dirIdentity(dir.join("a"));
  auto b = dirIdentity(dir.join("b"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_FALSE(platform::rename(dir.join("a"), dir.join("renamed"), 0));
  auto renamed = dirIdentity(dir.join("renamed"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, *a);

  auto file = dirIdentity(dir.join("f"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), dir.join("f") + ": not a real directory");
  EXPECT_TRUE(platform::isNotExist(dirIdentity(dir.join("a")).error()));
}

// The target is a real folder, so the refusal shows that the link is not followed.
TEST(DirIdentity, LinkToAFolderIsNoRealFolder) {
  if (platform::runningUnderWine()) GTEST_SKIP() << "Wine's links to folders look like real folders";
  TempDir dir;
  ASSERT_FALSE(platform::mkdir(dir.join("b"), 0700));
  if (Error err = platform::symlink(dir.join("b"), dir.join("link"))) {
    GTEST_SKIP() << "no symbolic links here: " << err.message();
  }
  auto link = dirIdentity(dir.join("link"));
  ASSERT_FALSE(link);
  EXPECT_TRUE(is(link.error(), errNotRealDir)) << link.error().message();
}

// Only kinds that mean linking can't work between these places count. A taken name or a lack of
// permission doesn't. The numeric code is 0 in all four, so the kind alone decides.
TEST(LinkUnsupported, Kinds) {
  auto err = [](platform::ErrKind k) {
    return makeError(platform::pathError("link", "a", "b", k, 0, "x"));
  };
  EXPECT_TRUE(linkUnsupported(err(platform::ErrKind::notSameDevice)));
  EXPECT_TRUE(linkUnsupported(err(platform::ErrKind::notSupported)));
  EXPECT_FALSE(linkUnsupported(err(platform::ErrKind::exist)));
  EXPECT_FALSE(linkUnsupported(err(platform::ErrKind::permission)));
}

// Reading 200,000 bytes through a reader must give the same digest as hashing them in one call.
TEST(Sha256Of, WholeStream) {
  std::string big(200'000, 'k');
  auto d = sha256Of(bytesReader(big));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, sha256(big));
}

}  // namespace
}  // namespace kiv::localfs
