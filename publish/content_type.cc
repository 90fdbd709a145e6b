#include "publish/content_type.h"

#include <utility>

#include "publish/system_content_type.h"

namespace kiv {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// The build formats the platform distributes; these win over whatever the
// system maps the same extension to.
constexpr std::pair<std::string_view, std::string_view> kBuildTypes[] = {
    {".apk", "application/vnd.android.package-archive"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tgz", "application/gzip"},
    {".tar", "application/x-tar"},
    {".exe", "application/vnd.microsoft.portable-executable"},
    {".msi", "application/x-msi"},
    {".deb", "application/vnd.debian.binary-package"},
    {".rpm", "application/x-rpm"},
    {".appimage", "application/vnd.appimage"},
    {".xpi", "application/x-xpinstall"},
    {".crx", "application/x-chrome-extension"},
    {"", kOctetStream},
};

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::string_view fileExtension(std::string_view name) {
  for (size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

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
        folded = type;
      }
    }
  }
  return folded;
}

std::string contentTypeFor(std::string_view name) {
  std::string_view ext = fileExtension(name);
  std::string lower = lowerASCII(ext);
  for (const auto& [e, type] : kBuildTypes) {
    if (e == lower) return std::string(type);
  }
  std::string sys = ext.size() > 1 ? systemContentType(ext) : std::string();
  if (!sys.empty()) return sys;
  return std::string(kOctetStream);
}

}  // namespace kiv
