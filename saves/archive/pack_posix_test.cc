#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <random>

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

TEST(PackPosix, GzipAndTarReadTheArchive) {
  // Chunks deflated apart and stored chunks make one gzip member that the
  // ordinary tools read; tar finds every member with its content.
  localfs::testing::TempDir dir;
  std::mt19937 gen(9);
  std::string noise(900000, '\0'), text;
  for (auto& c : noise) c = static_cast<char>(gen());
  while (text.size() < 2000000) text += sprintf("quest=%d;", gen() % 100);
  std::vector<saveFile> files;
  std::vector<std::pair<std::string, std::string>> contents = {
      {"a.sav", text}, {"b.bin", noise}, {std::string(120, 'l'), text.substr(7)}};
  for (const auto& [name, data] : contents) {
    ASSERT_FALSE(localfs::testing::writeFile(dir.join(name), data));
    files.push_back({dir.join(name), "APPDATA/G/" + name});
  }
  auto packed = packSavesWithin(files, 1 << 30, 4);
  ASSERT_TRUE(packed) << packed.error().message();
  ASSERT_FALSE(localfs::testing::writeFile(dir.join("save.tgz"),
                                           std::string(packed->archive.begin(), packed->archive.end())));
  ASSERT_EQ(::mkdir(dir.join("out").c_str(), 0755), 0);
  std::string cmd = sprintf("gzip -t '%s' && gzip -dc '%s' | tar -xf - -C '%s'", dir.join("save.tgz"),
                            dir.join("save.tgz"), dir.join("out"));
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const auto& f : files) {
    auto got = localfs::testing::readFile(dir.join("out/" + f.name));
    ASSERT_TRUE(got) << f.name;
    EXPECT_TRUE(*got == *localfs::testing::readFile(f.path)) << f.name;
  }
}

}  // namespace
}  // namespace kiv
