#include "publish/content_type.h"

#include <gtest/gtest.h>

#include "publish/system_content_type.h"

namespace kiv {
namespace {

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
  std::string sys = systemContentType(".json");
  if (sys.empty()) GTEST_SKIP() << "the system maps no .json here";
  EXPECT_EQ(contentTypeFor("data.json"), sys);
  EXPECT_EQ(contentTypeFor("data.no-such-extension-here"), "application/octet-stream");
}

TEST(FileExtension, LastDotBeforeAnySeparator) {
  EXPECT_EQ(fileExtension("a.tar.gz"), ".gz");
  EXPECT_EQ(fileExtension("a"), "");
  EXPECT_EQ(fileExtension("x.y/z"), "");
  EXPECT_EQ(fileExtension(".bashrc"), ".bashrc");
}

TEST(LookupMimeTypes, ParsesTheFileFormat) {
  const char* text =
      "# comment line mentions txt\n"
      "text/plain\t\ttxt text  # trailing comment json\n"
      "application/x-Upper  UPX\r\n"
      "application/x-lower  upx\n"
      "application/empty\n"
      "  \n"
      "image/png png";
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {
      {".txt", "text/plain"},
      {".text", "text/plain"},
      {".json", ""},  // only named in a comment
      {".UPX", "application/x-Upper"},
      {".upx", "application/x-lower"},
      {".Upx", "application/x-Upper"},  // no exact match: first one ignoring case
      {".png", "image/png"},            // last line without newline
      {".", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lookupMimeTypes(text, c.ext), c.want) << c.ext;
}

}  // namespace
}  // namespace kiv
