// DirReader on either host: every entry once, in batches of the size asked
// for, and the end stays the end.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/path.h"
#include "platform/fs.h"

namespace kiv::platform {
namespace {

class DirReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("", "kiv-dirreader-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
  }
  void TearDown() override { removeTree(dir_); }
  std::string at(std::string_view name) const { return nativepath::join(dir_, name); }
  static void removeTree(const std::string& p) {
    auto fi = lstat(p);
    if (!fi) return;
    if (fi->isDir()) {
      if (auto entries = readDir(p)) {
        for (const auto& e : *entries) removeTree(nativepath::join(p, e.name));
      }
      removeDir(p).ignore();
    } else {
      removeFile(p).ignore();
    }
  }
  // Reads r to the end, n at a time; the sizes of the batches in sizes.
  static std::vector<DirEntry> readAll(DirReader& r, size_t n, std::vector<size_t>& sizes) {
    std::vector<DirEntry> out;
    for (;;) {
      auto batch = r.next(n);
      EXPECT_TRUE(batch) << batch.error().message();
      if (!batch || batch->empty()) return out;
      sizes.push_back(batch->size());
      out.insert(out.end(), batch->begin(), batch->end());
    }
  }
  std::string dir_;
};

TEST_F(DirReaderTest, EveryEntryOnceInBatches) {
  std::vector<std::string> want;
  for (int i = 0; i < 2500; ++i) {
    want.push_back("e" + std::to_string(i));
    auto f = openFile(at(want.back()), {Access::readWrite, Disposition::createNew});
    ASSERT_TRUE(f) << f.error().message();
  }
  ASSERT_FALSE(mkdir(at("sub"), 0700));
  want.push_back("sub");

  auto r = DirReader::open(dir_);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<size_t> sizes;
  std::vector<DirEntry> entries = readAll(*r, 1024, sizes);
  EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 453}));  // "." and ".." never count
  EXPECT_TRUE(r->next(1)->empty());                           // the end stays the end
  std::vector<std::string> got;
  for (const auto& e : entries) {
    got.push_back(e.name);
    EXPECT_EQ(e.type, e.name == "sub" ? FileType::directory : FileType::regular) << e.name;
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  r->close();
  EXPECT_FALSE(r->isOpen());
  EXPECT_TRUE(r->next(5)->empty());
}

TEST_F(DirReaderTest, EmptyAndMissingFolders) {
  ASSERT_FALSE(mkdir(at("empty"), 0700));
  auto empty = DirReader::open(at("empty"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->next(1024)->empty());

  auto missing = DirReader::open(at("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_TRUE(missing.error().message().starts_with("open " + at("none") + ": ")) << missing.error().message();

  // A moved reader carries the position; the one moved from is closed.
  auto r = DirReader::open(dir_);
  ASSERT_TRUE(r);
  DirReader moved = std::move(*r);
  EXPECT_FALSE(r->isOpen());
  std::vector<size_t> sizes;
  ASSERT_EQ(readAll(moved, 10, sizes).size(), 1u);
  EXPECT_EQ(moved.path(), dir_);
}

}  // namespace
}  // namespace kiv::platform
