// POSIX texts and permission bits; the Windows backend has its own.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/path.h"
#include "platform/random.h"

namespace kiv::platform {
namespace {

// Exercises the file layer on real files, each test in a temporary directory of its own that SetUp
// makes and TearDown deletes with its contents. Tests name files relative to that directory
// through at() and fill them with put(), then check results by reading the state back through the
// same layer. Two conventions run through the assertions: an Error is true when something failed,
// so success is ASSERT_FALSE, while a Result is true when it holds a value.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("", "kiv-fs-test-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
  }
  void TearDown() override { removeTree(dir_); }
  std::string at(std::string_view name) const { return nativepath::join(dir_, name); }
  void put(std::string_view name, std::string_view data) {
    auto f = openFile(at(name), {Access::readWrite, Disposition::openAlways});
    // A fatal assertion in a helper leaves only the helper: the calling test is marked failed but
    // runs on.
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_FALSE(f->write(data));
    ASSERT_FALSE(f->close());
  }
  static void removeTree(const std::string& p) {
    // lstat rather than stat, so a symlink is removed as an entry and its target is never walked
    // into.
    auto fi = lstat(p);
    if (!fi) return;
    if (fi->isDir()) {
      auto entries = readDir(p);
      if (entries) {
        // Children go first, because a directory that still has entries can't be removed.
        for (const auto& e : *entries) removeTree(nativepath::join(p, e.name));
      }
      removeDir(p).ignore();
    } else {
      removeFile(p).ignore();
    }
  }
  std::string dir_;
};

TEST_F(FsTest, ErrorsReadLikePathErrorsWithKinds) {
  put("a", "A");
  put("b", "B");
  ASSERT_FALSE(mkdir(at("d"), 0755));
  put("d/x", "");
  // The lambdas capture by reference and run only in the loop below, after the files they need
  // exist. Every call is meant to fail, so no case changes the directory for the next one.
  struct Case {
    std::function<Error()> call;
    std::string want;
    ErrKind kind;
  } cases[] = {
      {[&] { return openFile(at("none"), {}).error(); }, "open " + at("none") + ": no such file or directory",
       ErrKind::notExist},
      {[&] { return lstat(at("a/x")).error(); }, "lstat " + at("a/x") + ": not a directory", ErrKind::notExist},
      {[&] { return rename(at("a"), at("b"), 0); }, "rename " + at("a") + " " + at("b") + ": file exists",
       ErrKind::exist},
      {[&] { return link(at("a"), at("b")); }, "link " + at("a") + " " + at("b") + ": file exists",
       ErrKind::exist},
      {[&] { return mkdir(at("a"), 0700); }, "mkdir " + at("a") + ": file exists", ErrKind::exist},
      {[&] { return removeDir(at("d")); }, "remove " + at("d") + ": directory not empty", ErrKind::exist},
      {[&] { return openFile(at("a"), {Access::readWrite, Disposition::createNew}).error(); },
       "open " + at("a") + ": file exists", ErrKind::exist},
      {[&] { return removeFile(at("d")); }, "remove " + at("d") + ": is a directory", ErrKind::other},
      // A NUL would cut the path short and name another file.
      {[&] { return stat(at("a") + std::string(1, '\0') + "x").error(); },
       "stat " + at("a") + std::string(1, '\0') + "x: invalid argument", ErrKind::other},
  };
  for (const auto& c : cases) {
    Error err = c.call();
    // The record is checked for null before its fields are read; the message, the record's kind
    // and errKind() must then all agree with the table.
    const pathError* pe = as<pathError>(err);
    ASSERT_NE(pe, nullptr) << c.want;
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(pe->kind, c.kind) << c.want;
    EXPECT_NE(pe->code, 0);
    EXPECT_EQ(errKind(err), c.kind);
  }
}

// Both handles are opened by the same process, so a lock owned by the process would let the second
// one in. The lock has to belong to the handle, and closing that handle has to release it.
TEST_F(FsTest, LocksBelongToHandles) {
  put("l", "");
  OpenOptions rw{Access::readWrite, Disposition::openExisting};
  auto a = openFile(at("l"), rw);
  auto b = openFile(at("l"), rw);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a->tryLock());
  EXPECT_TRUE(*a->tryLock());  // the holder may ask again
  EXPECT_FALSE(*b->tryLock());
  ASSERT_FALSE(a->close());
  EXPECT_TRUE(*b->tryLock());
}

TEST_F(FsTest, EntriesIdentitiesAndStamps) {
  put("b", "12345");
  put("a", "");
  ASSERT_FALSE(mkdir(at("c"), 0700));
  ASSERT_FALSE(symlink("b", at("d")));
  auto entries = readDir(dir_);
  ASSERT_TRUE(entries);
  std::vector<std::pair<std::string, FileType>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.type);
  // The order counts as well: b was created before a, yet a must be listed first. The link d is
  // reported as a symlink, not as the regular file it points to.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, FileType>>{{"a", FileType::regular},
                                                                  {"b", FileType::regular},
                                                                  {"c", FileType::directory},
                                                                  {"d", FileType::symlink}}));
  EXPECT_TRUE(stat(at("d"))->isRegular());
  // The size is that of the target b, whose content 12345 has five bytes.
  EXPECT_EQ(stat(at("d"))->size, 5);
  EXPECT_TRUE(lstat(at("d"))->isSymlink());
  EXPECT_EQ(*realPath(at("d")), *realPath(at("b")));

  auto before = stat(at("b"));
  ASSERT_FALSE(link(at("b"), at("e")));
  // A hard link is a second name for the same file, so the identity must match; a rename must keep
  // it too.
  EXPECT_EQ(stat(at("e"))->id, before->id);
  ASSERT_FALSE(rename(at("b"), at("f"), kMoveReplaceExisting | kMoveWriteThrough));
  auto moved = stat(at("f"));
  EXPECT_EQ(moved->id, before->id);
  EXPECT_EQ(moved->st.size, 5);

  auto f = openFile(at("f"), {Access::readWrite, Disposition::openExisting});
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->write("x"));
  // moved was taken before the write, so st must tell the two states of the same file apart.
  EXPECT_NE(f->stat()->st, moved->st);
  ASSERT_FALSE(f->chmod(0400));
  EXPECT_EQ(f->stat()->perm, 0400u);
}

TEST_F(FsTest, AbsPathIsCleanAndRandomNamesDiffer) {
  // x/.. cancels out, and the doubled and trailing slashes go, which leaves y/z under the working
  // directory.
  auto abs = absPath("x/../y//z/");
  ASSERT_TRUE(abs);
  EXPECT_TRUE(nativepath::isAbs(*abs));
  EXPECT_EQ(nativepath::base(*abs), "z");
  EXPECT_EQ(nativepath::clean(*abs), *abs);
  auto t1 = makeTempDir(dir_, "p-");
  auto t2 = makeTempDir(dir_, "p-");
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE(*t1, *t2);
  EXPECT_EQ(stat(*t1)->perm, 0700u);
  // A generator stuck on one value c would give c on both sides and fail here. With uniform 32-bit
  // values, a chance match is about one in four billion.
  EXPECT_NE(randomUint32() ^ randomUint32() ^ randomUint32(), randomUint32() ^ randomUint32() ^ randomUint32());
}

TEST_F(FsTest, CreateAlwaysTruncatesAndKeepsTheMode) {
  put("old", "previous content");
  ASSERT_FALSE(chmod(at("old"), 0640));
  // The 0600 applies only to a file this open creates: old is cut to zero bytes but stays 0640,
  // while new gets 0600.
  OpenOptions opt{Access::readWrite, Disposition::createAlways, 0600};
  auto f = openFile(at("old"), opt);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->stat()->size, 0);
  EXPECT_EQ(f->stat()->perm, 0640u);
  auto g = openFile(at("new"), opt);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->stat()->perm, 0600u);
}

// A file without a name is in no folder until it is linked, never takes a
// name that exists, and is gone when closed unlinked.
TEST_F(FsTest, UnnamedFilesAreInvisibleUntilLinkedAndNeverReplace) {
  auto f = openUnnamed(dir_, 0600);
  // Only a lack of support skips the test; any other error fails it on the next line.
  if (!f && isNotSupported(f.error())) GTEST_SKIP() << "no unnamed files here: " << f.error().message();
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_FALSE(f->write("copy"));
  // The mode is set before the file has a name, so it must carry over to the name linked later.
  ASSERT_FALSE(f->chmod(0640));
  EXPECT_TRUE(readDir(dir_)->empty());

  put("taken", "theirs");
  Error err = linkUnnamed(*f, at("taken"));
  EXPECT_TRUE(isExist(err)) << err.message();
  EXPECT_EQ(*readFile(at("taken")), "theirs");
  err = linkUnnamed(*f, at("missing/name"));
  EXPECT_TRUE(isNotExist(err)) << err.message();

  // The same handle is used after two failed links, so a failure must leave the file and its
  // content intact.
  ASSERT_FALSE(linkUnnamed(*f, at("named")));
  ASSERT_FALSE(f->close());
  EXPECT_EQ(*readFile(at("named")), "copy");
  EXPECT_EQ(lstat(at("named"))->perm, 0640u);

  auto dropped = openUnnamed(dir_, 0600);
  ASSERT_TRUE(dropped) << dropped.error().message();
  ASSERT_FALSE(dropped->write("never named"));
  ASSERT_FALSE(dropped->close());
  // The two entries are taken and named; the failed links and the dropped file left nothing
  // behind.
  EXPECT_EQ(readDir(dir_)->size(), 2u);
  EXPECT_GT(openFileLimit(), 0);
}

}  // namespace
}  // namespace kiv::platform
