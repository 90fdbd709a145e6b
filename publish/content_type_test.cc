/*
 * Tests the choice of a content type and the extension it rests on. Rows of the built-in table
 * hold on every machine, but the system's mapping differs, so the fallback test first asks the
 * system and then expects the same answer from contentTypeFor.
 */
#include "publish/content_type.h"

#include <gtest/gtest.h>

#include "platform/content_types.h"

namespace kiv {
namespace {

// A backslash ends the extension search on every platform, so "release.d\game" has none on Linux
// either.
TEST(ContentTypeFor, BuildTableWinsWhateverTheCase) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"Game.ZIP", "application/zip"},
      {"game.tar.gz", "application/gzip"},
      {"game.TGZ", "application/gzip"},
      {"build/app.AppImage", "application/vnd.appimage"},
      {"setup.exe", "application/vnd.microsoft.portable-executable"},
      {"installer.msi", "application/x-msi"},
      {"pkg.deb", "application/vnd.debian.binary-package"},
      {"ext.xpi", "application/x-xpinstall"},
      {"Makefile", "application/octet-stream"},
      // A dot in a folder name is no extension of the file.
      {"release.d/game", "application/octet-stream"},
      {"release.d\\game", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeFor(c.name), c.want) << c.name;
}

TEST(ContentTypeFor, FallsBackToTheSystemMapping) {
  // Only meaningful where the system maps .json at all.
  std::string sys = platform::systemContentType(".json");
  // With no mapping, contentTypeFor would answer octet-stream and the comparison with an empty sys
  // would fail.
  if (sys.empty()) GTEST_SKIP() << "the system maps no .json here";
  EXPECT_EQ(contentTypeFor("data.json"), sys);
  EXPECT_EQ(contentTypeFor("data.no-such-extension-here"), "application/octet-stream");
}

TEST(FileExtension, LastDotBeforeAnySeparator) {
  EXPECT_EQ(fileExtension("a.tar.gz"), ".gz");
  EXPECT_EQ(fileExtension("a"), "");
  EXPECT_EQ(fileExtension("x.y/z"), "");
  // A dot at the very start has no special treatment: the whole name is the extension.
  EXPECT_EQ(fileExtension(".bashrc"), ".bashrc");
}

}  // namespace
}  // namespace kiv
