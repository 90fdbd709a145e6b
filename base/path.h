// Pure path arithmetic in two flavours, both available on every host:
// winpath knows "\" and "/" as separators, drive ("C:") and share
// ("\\host\share") volume names and extended-length prefixes ("\\?\");
// posixpath knows "/". nativepath (base/config.h) is the host's flavour.
// Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"

namespace kiv {

namespace winpath {
inline constexpr char kSeparator = '\\';
inline constexpr char kAltSeparator = '/';
inline bool isSep(char c) { return c == '\\' || c == '/'; }
// "C:", "\\host\share", "\\?\C:", "\\?\UNC\host\share", or "" (as the
// leading part of p, in p's own spelling).
std::string_view volumeName(std::string_view p);
bool isAbs(std::string_view p);
// Shortest equivalent: one separator ("\"), no "." elements, ".." folded
// where possible, no trailing separator (except a root); "" becomes ".".
std::string clean(std::string_view p);
// Joins non-empty elements with "\" and cleans the result.
std::string join(const std::vector<std::string_view>& elems);
inline std::string join(std::string_view a, std::string_view b) { return join({a, b}); }
std::string dir(std::string_view p);   // all but the last element, cleaned
std::string base(std::string_view p);  // the last element; "." for ""
std::string_view ext(std::string_view p);
std::string toSlash(std::string_view p);
std::string fromSlash(std::string_view p);
}  // namespace winpath

namespace posixpath {
inline constexpr char kSeparator = '/';
inline bool isSep(char c) { return c == '/'; }
inline std::string_view volumeName(std::string_view) { return {}; }
inline bool isAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }
std::string clean(std::string_view p);
std::string join(const std::vector<std::string_view>& elems);
inline std::string join(std::string_view a, std::string_view b) { return join({a, b}); }
std::string dir(std::string_view p);
std::string base(std::string_view p);
std::string_view ext(std::string_view p);
inline std::string toSlash(std::string_view p) { return std::string(p); }
inline std::string fromSlash(std::string_view p) { return std::string(p); }
}  // namespace posixpath

// Clean for URL paths ("/" only; the result always starts with "/").
std::string cleanURLPath(std::string_view p);

}  // namespace kiv
