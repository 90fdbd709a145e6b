/*
 * Finds the content type of a file extension in the system's mime.types files. The first
 * systemContentType call loads the texts of the listed files, and later calls scan them again
 * without reading the disk. Texts are searched in path order and the first answer wins, so a match
 * that ignores case in an earlier file beats an exact match in a later one.
 */
#include <array>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/content_types.h"

namespace kiv::platform {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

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
  auto f = openFile(path, {});
  if (!f) return {};
  std::string text;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = f->read(buf);
    if (!n) return {};
    if (*n == 0) break;
    text.append(buf.data(), *n);
    // Checked after each append, so the text passes the limit by at most one buffer before the
    // file is given up.
    if (text.size() > kMaxMimeTypesBytes) return {};
  }
  return text;
}

// The mapping files' texts, read once per process on first use.
const std::vector<std::string>& mimeTypesTexts() {
  // A local static is initialized once even when several threads arrive first together; later
  // edits to the files are not seen.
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

std::string lookupMimeTypes(std::string_view text, std::string_view ext) {
  if (ext.starts_with('.')) ext.remove_prefix(1);
  if (ext.empty()) return {};
  std::string folded;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    // Fields: the type, then its extensions.
    std::string_view type;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isBlank(line[i])) i++;
      size_t start = i;
      while (i < line.size() && !isBlank(line[i])) i++;
      if (start == i) break;
      std::string_view field = line.substr(start, i - start);
      if (type.empty()) {
        type = field;
      } else if (field == ext) {
        return std::string(type);
      } else if (folded.empty() && equalFoldASCII(field, ext)) {
        // Kept only until the scan ends, since a later exact match still wins: with a line for UPX
        // before one for upx, "upx" gets the second type and "Upx" the first.
        folded = type;
      }
    }
  }
  return folded;
}

std::string systemContentType(std::string_view ext) {
  for (const std::string& text : mimeTypesTexts()) {
    std::string t = lookupMimeTypes(text, ext);
    if (!t.empty()) return t;
  }
  return {};
}

}  // namespace kiv::platform
