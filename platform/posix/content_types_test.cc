#include "platform/content_types.h"

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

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
}  // namespace kiv::platform
