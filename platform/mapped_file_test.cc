// MappedFile on either host: the bytes of regular, empty and long-named
// files, and the errors of opening and of reading kept apart.
#include <gtest/gtest.h>

#include <string>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/mapped_file.h"

namespace kiv::platform {
namespace {

// Checks that a mapped file yields exactly the bytes written to disk, and that a failed open and a
// failed read stay distinct errors. Each test gets its own temporary folder; the helpers create
// files and folders beneath it and append each path to made_, which TearDown uses to clean up.
class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("", "kiv-mapped-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
  }
  void TearDown() override {
    // Newest first, because a folder can only be removed once the entries created inside it are
    // gone. A true Error means failure, so a path that removeFile refuses is tried as a folder.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (removeFile(*it)) removeDir(*it).ignore();
    }
    removeDir(dir_).ignore();
  }
  std::string write(const std::string& p, const std::string& data) {
    auto f = openFile(p, {.access = Access::readWrite, .disposition = Disposition::createAlways, .perm = 0644});
    EXPECT_TRUE(f) << f.error().message();
    if (f) {
      EXPECT_FALSE(f->write(data));
    }
    made_.push_back(p);
    return p;
  }
  std::string mkdirAt(const std::string& p) {
    EXPECT_FALSE(mkdir(p, 0755));
    made_.push_back(p);
    return p;
  }
  static std::string text(const MappedFile& m) {
    return std::string(reinterpret_cast<const char*>(m.bytes().data()), m.bytes().size());
  }

  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(MappedFileTest, Contents) {
  std::string big(3 << 20, '\0');
  // The i / 4096 term makes neighbouring 4096-byte blocks differ, so a misplaced block shows: byte
  // 0 is 0, while byte 4096 is 28672 + 1, which is 1 modulo 256.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4096);
  // A path far beyond Windows' 260 characters: folders of 100-character names.
  std::string deep = dir_;
  // mkdir creates one level at a time, so each pass nests in the folder just made; four passes add
  // 404 characters, separators included.
  for (int i = 0; i < 4; ++i) deep = mkdirAt(nativepath::join(deep, std::string(100, char('a' + i))));
  struct Case {
    std::string path, data;
  } cases[] = {
      {write(nativepath::join(dir_, "big"), big), big},
      {write(nativepath::join(dir_, "empty"), ""), ""},
      {write(nativepath::join(deep, "long"), "long path"), "long path"},
  };
  for (const Case& c : cases) {
    auto m = mapFile(c.path);
    ASSERT_TRUE(m) << c.path << ": " << m.error().message();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 3 MiB of data.
    EXPECT_TRUE(text(*m) == c.data) << c.path;
    MappedFile moved = std::move(*m);
    EXPECT_EQ(moved.bytes().size(), c.data.size());
    // The bytes now belong to moved, so closing it must leave an empty span.
    moved.close();
    EXPECT_TRUE(moved.bytes().empty());
  }
}

TEST_F(MappedFileTest, OpenAndReadFailApart) {
  std::string missing = nativepath::join(dir_, "missing");
  auto m = MappedFile::open(missing);
  ASSERT_FALSE(m);
  const pathError* pe = as<pathError>(m.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op, "open");
  EXPECT_TRUE(isNotExist(m.error()));

  // A folder opens and fails on reading, with the same text on both hosts.
  std::string d = mkdirAt(nativepath::join(dir_, "d"));
  auto opened = MappedFile::open(d);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->map().message(), "read " + d + ": is a directory");
  EXPECT_TRUE(opened->bytes().empty());
}

}  // namespace
}  // namespace kiv::platform
