#include <array>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "publish/content_type.h"
#include "publish/system_content_type.h"

namespace kiv {
namespace {

// Where Linux distributions keep the system-wide mapping, most common
// first.
constexpr std::string_view kMimeTypesFiles[] = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};
constexpr size_t kMaxMimeTypesBytes = 4 << 20;

// The whole file, or "" when it is missing, unreadable or implausibly big.
std::string readSmallFile(std::string_view path) {
  auto f = platform::openFile(path, {});
  if (!f) return {};
  std::string text;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = f->read(buf);
    if (!n) return {};
    if (*n == 0) break;
    text.append(buf.data(), *n);
    if (text.size() > kMaxMimeTypesBytes) return {};
  }
  return text;
}

// The mapping files' texts, read once per process on first use.
const std::vector<std::string>& mimeTypesTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (std::string_view path : kMimeTypesFiles) {
      std::string text = readSmallFile(path);
      if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
  }();
  return texts;
}

}  // namespace

std::string systemContentType(std::string_view ext) {
  for (const std::string& text : mimeTypesTexts()) {
    std::string t = lookupMimeTypes(text, ext);
    if (!t.empty()) return t;
  }
  return {};
}

}  // namespace kiv
