/*
 * Checks the path functions against tables of input and expected output, written as raw strings so
 * that backslashes stand for themselves. The two Windows tables run on every host, because the
 * functions they call only edit text. The last test asks the OS for the real current folder, and
 * compares exact results only where kWindows is false.
 */
#include "localfs/longpath.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "platform/fs.h"

namespace kiv::localfs {
namespace {

TEST(ExtendedLengthPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(C:\Games\save.dat)", R"(\\?\C:\Games\save.dat)"},
      {R"(c:\x)", R"(\\?\c:\x)"},
      {R"(\\server\share\dir)", R"(\\?\UNC\server\share\dir)"},
      {R"(\\?\C:\x)", R"(\\?\C:\x)"},
      {R"(\\?\UNC\s\sh)", R"(\\?\UNC\s\sh)"},
      {R"(\\.\pipe\x)", R"(\\.\pipe\x)"},
      {R"(C:x)", R"(C:x)"},
      {R"(C:)", R"(C:)"},
      {R"(1:\x)", R"(1:\x)"},
      {R"(\\\x)", R"(\\\x)"},
      {R"(\\)", R"(\\)"},
      {R"(C:/Games/x)", R"(C:/Games/x)"},
      {R"(saves\x)", R"(saves\x)"},
      {R"(\x)", R"(\x)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extendedLengthPath(c.in), c.want) << c.in;
}

TEST(WinLongPath, CleansThenExtends) {
  struct Case {
    const char* cwd;
    const char* in;
    const char* want;
  } cases[] = {
      {R"(C:\Work)", R"(saves\..\a//b\)", R"(\\?\C:\Work\a\b)"},
      {R"(C:\Work)", R"(D:\x\.\y\\z)", R"(\\?\D:\x\y\z)"},
      {R"(C:\Work)", R"(C:/Games/save.dat)", R"(\\?\C:\Games\save.dat)"},
      {R"(C:\Work)", R"(\\server\share\a\..\b)", R"(\\?\UNC\server\share\b)"},
  };
  for (const auto& c : cases) {
    // winLongPath expects an absolute path, so a relative input is first joined to the row's cwd,
    // the part the OS plays for longPath. D:\x\.\y\\z is absolute already and ignores cwd.
    std::string abs = winpath::isAbs(c.in) ? std::string(c.in) : winpath::join(c.cwd, c.in);
    EXPECT_EQ(winLongPath(abs), c.want) << c.in;
  }
}

TEST(LongPath, NativeIsAbsoluteAndClean) {
  auto cwd = platform::absPath(".");
  ASSERT_TRUE(cwd) << cwd.error().message();
  auto got = longPath("saves/../a//b/");
  ASSERT_TRUE(got) << got.error().message();
  if constexpr (!kWindows) {
    EXPECT_EQ(*got, posixpath::join(*cwd, "a/b"));
    EXPECT_EQ(*longPath("/x/./y/../z/"), "/x/z");
  }
}

}  // namespace
}  // namespace kiv::localfs
