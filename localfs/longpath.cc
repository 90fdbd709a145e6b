/*
 * Builds extended-length paths in layers: longPath makes a path absolute, winLongPath cleans it,
 * and extendedLengthPath only edits the prefix.
 */
#include "localfs/longpath.h"

#include "base/config.h"
#include "base/path.h"
#include "platform/fs.h"

namespace kiv::localfs {
namespace {

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string extendedLengthPath(std::string_view p) {
  if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\")) return std::string(p);
  // The size test comes first so that p[1] and p[2] exist.
  if (p.size() >= 3 && p[1] == ':' && p[2] == '\\' && asciiLetter(p[0])) {
    return "\\\\?\\" + std::string(p);
  }
  if (p.size() >= 3 && p.starts_with("\\\\") && p[2] != '\\') {
    return "\\\\?\\UNC\\" + std::string(p.substr(2));
  }
  return std::string(p);
}

std::string winLongPath(std::string_view absolute) {
  // Cleaning must come first: after "\\?\" Windows takes "/", "." and ".." literally.
  return extendedLengthPath(winpath::clean(absolute));
}

Result<std::string> longPath(std::string_view p) {
  KIV_ASSIGN(std::string abs, platform::absPath(p));
  if constexpr (kWindows) return winLongPath(abs);
  return nativepath::clean(abs);
}

}  // namespace kiv::localfs
