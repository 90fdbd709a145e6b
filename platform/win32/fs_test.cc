// The Windows file primitives on a real temporary folder.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "platform/host.h"

namespace kiv::platform {
namespace {

// Exercises the file calls on a real folder that SetUp makes fresh for each test and TearDown
// removes again with its contents. Tests name entries through path(), fill them with writeFile()
// and compare them through readAll(), so the helpers run on the same calls as the tests. An Error
// is true when it holds a failure, while a Result is true on success: ASSERT_FALSE around a call
// returning Error therefore means it must succeed.
class WinFs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("", "kiv-fs-");
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // dir_.
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
  }
  void TearDown() override { removeTree(dir_); }

  static void removeTree(const std::string& p) {
    // lstat, not stat: a link to a folder must count as a link and go through removeFile, or the
    // walk would descend into its target.
    auto fi = lstat(p);
    if (!fi) return;
    if (fi->isDir()) {
      if (auto entries = readDir(p)) {
        for (const auto& e : *entries) removeTree(winpath::join(p, e.name));
      }
      // The entries go first because RemoveDirectoryW refuses a folder that is not empty. Errors
      // are ignored so that cleanup doesn't fail a test.
      removeDir(p).ignore();
    } else {
      removeFile(p).ignore();
    }
  }

  std::string path(std::string_view name) const { return winpath::join(dir_, name); }

  // openAlways does not truncate and writing starts at offset 0, so shorter data leaves the old
  // tail: "new" over "long old content" would give "newg old content". An ASSERT here leaves only
  // this helper; the calling test goes on.
  void writeFile(const std::string& p, std::string_view data) {
    auto f = openFile(p, {Access::readWrite, Disposition::openAlways});
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_FALSE(f->write(data));
    ASSERT_FALSE(f->close());
  }

  std::string readAll(const std::string& p) {
    auto f = openFile(p, {});
    // The bracketed message makes the caller's comparison fail and show why the open failed.
    if (!f) return "<" + f.error().message() + ">";
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = f->read(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(WinFs, CreateNewIsExclusive) {
  OpenOptions create{Access::readWrite, Disposition::createNew};
  auto a = openFile(path("x"), create);
  ASSERT_TRUE(a) << a.error().message();
  auto b = openFile(path("x"), create);
  ASSERT_FALSE(b);
  EXPECT_TRUE(isExist(b.error())) << b.error().message();
  EXPECT_EQ(as<pathError>(b.error())->op, "open");
  // The error carries the caller's spelling, not the extended-length form used for the system
  // call.
  EXPECT_EQ(as<pathError>(b.error())->path, path("x"));

  auto missing = openFile(path("nope"), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_TRUE(missing.error().message().starts_with("open " + path("nope") + ": "))
      << missing.error().message();
}

TEST_F(WinFs, CreateAlwaysTruncatesAndKeepsAttributes) {
  writeFile(path("x"), "long old content");
  auto f = openFile(path("x"), {Access::readWrite, Disposition::createAlways, 0444});
  ASSERT_TRUE(f) << f.error().message();
  // The 16 old bytes are gone before the first write, because openFile itself sets the end of file
  // to 0.
  EXPECT_EQ(f->stat()->size, 0);
  ASSERT_FALSE(f->write("new"));
  ASSERT_FALSE(f->close());
  EXPECT_EQ(readAll(path("x")), "new");
  EXPECT_EQ(stat(path("x"))->perm, 0666u);  // perm is for a new file only
  auto g = openFile(path("y"), {Access::readWrite, Disposition::createAlways, 0444});
  ASSERT_TRUE(g);
  ASSERT_FALSE(g->close());
  // 0444 lacks the 0200 bit, so the new file gets the read-only attribute, which stat reports as
  // 0444.
  EXPECT_EQ(stat(path("y"))->perm, 0444u);
}

TEST_F(WinFs, LockBelongsToTheHandle) {
  OpenOptions opt{Access::readWrite, Disposition::openAlways};
  auto a = openFile(path("_sync.lock"), opt);
  auto b = openFile(path("_sync.lock"), opt);
  ASSERT_TRUE(a && b);
  auto la = a->tryLock();
  ASSERT_TRUE(la) << la.error().message();
  EXPECT_TRUE(*la);
  // A second handle in the same process is refused, as another process is.
  auto lb = b->tryLock();
  // A lock held elsewhere is a successful Result holding false; an error would mean that the lock
  // call itself failed.
  ASSERT_TRUE(lb) << lb.error().message();
  EXPECT_FALSE(*lb);
  ASSERT_FALSE(a->close());
  lb = b->tryLock();
  ASSERT_TRUE(lb);
  EXPECT_TRUE(*lb);
}

TEST_F(WinFs, RenameReplacesOnlyWhenAsked) {
  writeFile(path("a"), "new");
  writeFile(path("b"), "old");
  // Without kMoveReplaceExisting, rename gives up after the first refused move and never touches
  // the destination's attributes.
  Error err = rename(path("a"), path("b"), kMoveWriteThrough);
  ASSERT_TRUE(err);
  EXPECT_TRUE(isExist(err)) << err.message();
  EXPECT_EQ(as<pathError>(err)->path2, path("b"));
  EXPECT_EQ(readAll(path("a")), "new");
  EXPECT_EQ(readAll(path("b")), "old");

  ASSERT_FALSE(rename(path("a"), path("b"), kMoveReplaceExisting | kMoveWriteThrough));
  EXPECT_EQ(readAll(path("b")), "new");
  EXPECT_TRUE(isNotExist(lstat(path("a")).error()));

  // A read-only destination is replaced too, as POSIX rename does; the
  // moved file keeps its own attributes.
  writeFile(path("c"), "newer");
  ASSERT_FALSE(chmod(path("b"), 0444));
  err = rename(path("c"), path("b"), kMoveReplaceExisting | kMoveWriteThrough);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readAll(path("b")), "newer");
  EXPECT_EQ(stat(path("b"))->perm, 0666u);
}

TEST_F(WinFs, ReadOnlyFollowsTheOwnerWriteBit) {
  writeFile(path("ro"), "x");
  ASSERT_FALSE(chmod(path("ro"), 0444));
  auto fi = stat(path("ro"));
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->perm, 0444u);
  auto w = openFile(path("ro"), {Access::readWrite});
  // Wine keeps the attribute as the Unix write bit, which a CI run as root
  // does not obey; Windows refuses the open.
  if (!runningUnderWine()) {
    ASSERT_FALSE(w);
    EXPECT_TRUE(isPermission(w.error())) << w.error().message();
  }
  w = Result<File>();
  // Removal works whatever the bits, as on POSIX.
  ASSERT_FALSE(removeFile(path("ro")));
  EXPECT_TRUE(isNotExist(stat(path("ro")).error()));

  // A file created without 0200 is read-only, yet its creating handle writes.
  auto f = openFile(path("created"), {Access::readWrite, Disposition::createNew, 0444});
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->write("data"));
  ASSERT_FALSE(f->chmod(0644));
  ASSERT_FALSE(f->close());
  // 0644 reads back as 0666: only the owner-write bit is kept, as the absence of the read-only
  // attribute.
  EXPECT_EQ(stat(path("created"))->perm, 0666u);
}

TEST_F(WinFs, ReadDirSortsByBytesAndTypes) {
  ASSERT_FALSE(mkdir(path("sub"), 0755));
  writeFile(path("b.sav"), "");
  writeFile(path("B.sav"), "");  // Windows names fold case: the same file
  writeFile(path("a"), "");
  writeFile(path("\xc3\xa9t\xc3\xa9"), "");
  auto entries = readDir(dir_);
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // The entry keeps the spelling it was created with, "b.sav". The accented name comes last
  // because its first byte, 0xC3, is above every ASCII byte.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b.sav", "sub", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ((*entries)[2].type, FileType::directory);
  EXPECT_EQ((*entries)[0].type, FileType::regular);

  auto missing = readDir(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  // The system may still list "." and ".." here; DirReader::next drops both.
  auto empty = readDir(path("sub"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(WinFs, PathsBeyond260Characters) {
  std::string deep = dir_;
  for (int i = 0; i < 8; i++) {
    deep = winpath::join(deep, std::string(40, char('a' + i)));
    ASSERT_FALSE(mkdir(deep, 0755)) << deep;
  }
  std::string file = winpath::join(deep, "save.dat");
  // Eight folders of 40 characters plus a separator make 328, and "\save.dat" adds 9: 337 even
  // before the length of dir_.
  ASSERT_GT(file.size(), 300u);
  writeFile(file, "long");
  EXPECT_EQ(readAll(file), "long");
  std::string moved = winpath::join(deep, "moved.dat");
  ASSERT_FALSE(rename(file, moved, kMoveWriteThrough));
  auto entries = readDir(deep);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "moved.dat");
  ASSERT_FALSE(removeFile(moved));
}

TEST_F(WinFs, NulInAPathFailsAtTheBoundary) {
  // The explicit length 2 keeps the NUL; as a plain C string the literal would end before it and
  // add nothing.
  std::string bad = path("a") + std::string("\0b", 2);
  auto f = openFile(bad, {Access::readWrite, Disposition::openAlways});
  ASSERT_FALSE(f);
  EXPECT_EQ(as<pathError>(f.error())->path, bad);
  // Nothing named "a" was created by cutting the name short.
  EXPECT_TRUE(isNotExist(lstat(path("a")).error()));
  EXPECT_TRUE(mkdir(bad, 0755));
  EXPECT_TRUE(rename(path("x"), bad, 0));
}

TEST_F(WinFs, IdentitiesAndStamps) {
  writeFile(path("f"), "one");
  ASSERT_FALSE(link(path("f"), path("g")));
  auto f = stat(path("f")), g = stat(path("g"));
  ASSERT_TRUE(f && g);
  EXPECT_EQ(f->id, g->id);
  writeFile(path("h"), "one");
  // Equal content does not make equal identity: the id comes from the volume serial number and the
  // file index.
  EXPECT_NE(stat(path("h"))->id, f->id);
  EXPECT_TRUE(isExist(link(path("f"), path("h"))));

  auto before = stat(path("f"));
  auto handle = openFile(path("f"), {Access::readWrite});
  ASSERT_TRUE(handle);
  ASSERT_FALSE(handle->write("ONE+"));
  ASSERT_FALSE(handle->sync());
  auto after = handle->stat();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size, 4);
  // The size is part of the stamp, so growing from 3 to 4 bytes changes it even if the clock has
  // not visibly moved.
  EXPECT_NE(after->st, before->st);
  EXPECT_EQ(after->id, before->id);
}

TEST_F(WinFs, AbsAndRealPaths) {
  ASSERT_FALSE(mkdir(path("sub"), 0755));
  // No x exists under sub: absPath works on the text of the path alone, whereas realPath below has
  // to open the entry.
  auto abs = absPath(path("sub\\.\\x\\..\\"));
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, winpath::clean(path("sub")));
  auto real = realPath(path("sub\\..\\sub"));
  ASSERT_TRUE(real) << real.error().message();
  // The temporary folder may itself be reached through another spelling.
  EXPECT_TRUE(real->ends_with("\\sub")) << *real;
  EXPECT_FALSE(real->starts_with("\\\\?\\")) << *real;
  EXPECT_TRUE(isNotExist(realPath(path("missing")).error()));
}

TEST_F(WinFs, LinksAreNotFollowedByLstat) {
  writeFile(path("target"), "t");
  Error err = symlink("target", path("link"));
  if (err) GTEST_SKIP() << "symbolic links are not available here: " << err.message();
  if (runningUnderWine()) {
    GTEST_SKIP() << "Wine 8 makes a Unix symbolic link that its file calls do not report as a "
                    "reparse point";
  }
  auto l = lstat(path("link"));
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->isSymlink());
  auto s = stat(path("link"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->isRegular());
  // The last option is noFollow: openFile opens the link itself, sees the reparse point attribute
  // and refuses it.
  auto nofollow = openFile(path("link"), {Access::read, Disposition::openExisting, 0600, true});
  EXPECT_FALSE(nofollow);
  // Deleting the link must leave its target alone, which the next check confirms.
  ASSERT_FALSE(removeFile(path("link")));
  EXPECT_EQ(readAll(path("target")), "t");
}

}  // namespace
}  // namespace kiv::platform
