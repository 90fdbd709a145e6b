/*
 * Checks the path functions as pure text, comparing literal inputs with expected strings; no path
 * has to exist on disk. Cleaning is driven by tables that print the failing input, while splitting
 * and joining get single expectations. The edge cases concentrate on volume names, roots and ".."
 * with nothing left to fold.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

// A volume's root stops "..": c:\..\x stays at c:\x, while the relative a/b/../../.. keeps the one
// ".." it can't fold.
TEST(WinPath, Clean) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/Users//me/./AppData/../Roaming/", "C:\\Users\\me\\Roaming"},
      {"c:\\..\\x", "c:\\x"},
      {"a/b/../../..", ".."},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\x\\..", "\\\\host\\share\\"},
      {"//host/share/dir", "\\\\host\\share\\dir"},
      {"\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b"},
      {"\\\\?\\UNC\\srv\\sh\\f", "\\\\?\\UNC\\srv\\sh\\f"},
      {"a:b", "a:b"},
      {"x/a:b", "x\\a:b"},
      {"\\x\\..\\..", "\\"},
  };
  for (auto& c : cases) EXPECT_EQ(winpath::clean(c.in), c.want) << c.in;
}

TEST(WinPath, Parts) {
  EXPECT_EQ(winpath::volumeName("C:\\x"), "C:");
  EXPECT_EQ(winpath::volumeName("\\\\srv\\share\\x"), "\\\\srv\\share");
  EXPECT_EQ(winpath::volumeName("\\\\?\\UNC\\srv\\share\\x"), "\\\\?\\UNC\\srv\\share");
  EXPECT_EQ(winpath::volumeName("\\\\?\\C:\\x"), "\\\\?\\C:");
  EXPECT_EQ(winpath::volumeName("rel\\x"), "");
  EXPECT_TRUE(winpath::isAbs("C:\\x"));
  EXPECT_TRUE(winpath::isAbs("\\\\srv\\share\\x"));
  // C:x has a volume but no root and \x a root but no volume, so neither is absolute.
  EXPECT_FALSE(winpath::isAbs("C:x"));
  EXPECT_FALSE(winpath::isAbs("\\x"));
  EXPECT_FALSE(winpath::isAbs("x"));
  EXPECT_EQ(winpath::join({"C:\\Users", "me", "", "AppData/Roaming"}), "C:\\Users\\me\\AppData\\Roaming");
  // A bare drive gets no separator after it: C:\x would be absolute, a different path from C:x.
  EXPECT_EQ(winpath::join({"C:", "x"}), "C:x");
  EXPECT_EQ(winpath::dir("C:\\a\\b"), "C:\\a");
  EXPECT_EQ(winpath::dir("C:\\a"), "C:\\");
  EXPECT_EQ(winpath::dir("\\\\srv\\share\\a"), "\\\\srv\\share\\");
  EXPECT_EQ(winpath::base("C:\\a\\save.dat\\"), "save.dat");
  EXPECT_EQ(winpath::base("C:\\"), "\\");
  EXPECT_EQ(winpath::ext("C:\\a.b\\game.tar.gz"), ".gz");
  EXPECT_EQ(winpath::ext("C:\\a.b\\game"), "");
}

TEST(PosixPath, CleanJoinDirBase) {
  struct Case {
    const char *in, *want;
  } cases[] = {{"", "."}, {"/", "/"}, {"//a//b/./c/..", "/a/b"}, {"../a/../..", "../.."}, {"/../x", "/x"},
               {"a\\b", "a\\b"}};
  for (auto& c : cases) EXPECT_EQ(posixpath::clean(c.in), c.want) << c.in;
  EXPECT_EQ(posixpath::join({"/home/me", ".config", "kiv"}), "/home/me/.config/kiv");
  // Joining only empty elements gives "", unlike clean(""), which gives ".".
  EXPECT_EQ(posixpath::join({"", ""}), "");
  EXPECT_EQ(posixpath::dir("/a/b"), "/a");
  EXPECT_EQ(posixpath::dir("b"), ".");
  EXPECT_EQ(posixpath::base("/a/b/"), "b");
  EXPECT_EQ(cleanURLPath("/prefix//v1/./me/"), "/prefix/v1/me");
  EXPECT_EQ(cleanURLPath(""), "/");
}

}  // namespace
}  // namespace kiv
