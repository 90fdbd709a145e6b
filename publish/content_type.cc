/*
 * Maps a file name to a content type by looking its extension up in a fixed table and, on a miss,
 * asking the system. A name without an extension matches the table's last row, whose key is empty,
 * and never reaches the system.
 */
#include "publish/content_type.h"

#include <utility>

#include "base/format.h"
#include "platform/content_types.h"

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

}  // namespace

// Scans from the end, so "a.tar.gz" gives ".gz". The result points into name's own text and must
// not outlive it.
std::string_view fileExtension(std::string_view name) {
  for (size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string contentTypeFor(std::string_view name) {
  std::string_view ext = fileExtension(name);
  std::string lower = asciiLower(ext);
  for (const auto& [e, type] : kBuildTypes) {
    if (e == lower) return std::string(type);
  }
  // A lone "." matches no row of the table and has size 1, so the system is not asked and the name
  // ends as octet-stream.
  std::string sys = ext.size() > 1 ? platform::systemContentType(ext) : std::string();
  if (!sys.empty()) return sys;
  return std::string(kOctetStream);
}

}  // namespace kiv
