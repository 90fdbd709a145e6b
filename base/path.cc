/*
 * Cleans, joins and splits paths as text, in a Windows and a POSIX flavour, without looking at the
 * file system. Both flavours share the helpers at the top and pass in their own separator test and
 * separator. The Windows functions first measure the volume name with winVolumeLen and keep it
 * apart, so that ".." and the search for the last separator work only on the rest. cleanURLPath
 * builds on the POSIX cleaning.
 */
#include "base/path.h"

#include <functional>

namespace kiv {
namespace {

using SepFn = bool (*)(char);

// Length of the volume name at the start of a Windows path.
size_t winVolumeLen(std::string_view p) {
  auto sep = winpath::isSep;
  // Setting bit 0x20 maps A-Z onto a-z, so one range test covers both cases of a drive letter.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z')) return 2;
  if (p.size() < 2 || !sep(p[0]) || !sep(p[1])) return 0;
  // Up to the end of the next n components after position i.
  auto components = [&](size_t i, int n) {
    for (int k = 0; k < n; ++k) {
      while (i < p.size() && !sep(p[i])) ++i;
      // Between components the separator is stepped over; after the last one i stays on it, so the
      // separator belongs to the rest of the path. For \\host\share\x this gives 12, the length of
      // \\host\share.
      if (k + 1 < n) {
        if (i >= p.size()) return p.size();
        ++i;
      }
    }
    return i;
  };
  if (p.size() >= 3 && (p[2] == '.' || p[2] == '?') && (p.size() == 3 || sep(p[3]))) {
    // \\?\ or \\.\ : a device path. \\?\UNC\host\share names a share.
    if (p.size() >= 8 && (p[4] | 0x20) == 'u' && (p[5] | 0x20) == 'n' && (p[6] | 0x20) == 'c' && sep(p[7])) {
      return components(8, 2);
    }
    // Starting at 4 would be past the end of these three characters and give a volume longer than
    // the path.
    if (p.size() == 3) return 3;
    return components(4, 1);
  }
  // \\host\share
  return components(2, 2);
}

// The lexical cleaning shared by both flavours; rest is the path after its
// volume name, out receives the cleaned rest.
std::string cleanRest(std::string_view path, SepFn sep, char separator) {
  size_t n = path.size();
  bool rooted = n > 0 && sep(path[0]);
  std::string out;
  // dotdot is the length of out that a ".." may not cut into: the root, or the ".." elements
  // already kept. For a/../../b, a is removed, the second ".." is kept and dotdot becomes 2,
  // giving ../b. In a rooted path a ".." at the root is dropped.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += separator;
    r = dotdot = 1;
  }
  while (r < n) {
    if (sep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || sep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && r + 1 < n && path[r + 1] == '.' && (r + 2 == n || sep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && !sep(out.back())) out.pop_back();
        // Drop the separator left before the removed element.
        if (out.size() > dotdot && sep(out.back())) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += separator;
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The root already ends in a separator, so the first element after it gets none; repeated
      // separators in the input vanish the same way.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += separator;
      for (; r < n && !sep(path[r]); ++r) out += path[r];
    }
  }
  return out;
}

std::string joinWith(const std::vector<std::string_view>& elems, char separator,
                     std::string (*clean)(std::string_view)) {
  std::string s;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) s += separator;
    s += e;
    any = true;
  }
  // Returned before clean, which would turn the empty text into ".".
  if (!any) return "";
  return clean(s);
}

// floor keeps the search out of the volume name, whose own separators must not count.
size_t lastSep(std::string_view p, SepFn sep, size_t floor) {
  size_t i = p.size();
  while (i > floor && !sep(p[i - 1])) --i;
  return i;  // index just after the last separator (or floor)
}

// Without a volume, "a/b//" gives "b", an empty path gives "." and a path of separators alone
// gives a single one.
std::string baseOf(std::string_view p, SepFn sep, size_t volLen, char separator) {
  if (p.empty()) return ".";
  while (!p.empty() && sep(p.back())) p.remove_suffix(1);
  if (p.size() <= volLen && volLen > 0) p = p.substr(volLen);
  else p = p.substr(volLen);
  if (p.empty()) return std::string(1, separator);
  size_t i = lastSep(p, sep, 0);
  return std::string(p.substr(i));
}

// The result includes the dot and starts at the last one: "a.tar.gz" gives ".gz". The search stops
// at a separator, so "x.d/file" has no extension.
std::string_view extOf(std::string_view p, SepFn sep) {
  for (size_t i = p.size(); i > 0 && !sep(p[i - 1]); --i) {
    if (p[i - 1] == '.') return p.substr(i - 1);
  }
  return {};
}

}  // namespace

namespace winpath {

std::string_view volumeName(std::string_view p) { return p.substr(0, winVolumeLen(p)); }

bool isAbs(std::string_view p) {
  size_t v = winVolumeLen(p);
  // A path with a root but no volume, such as \x, is therefore not absolute.
  if (v == 0) return false;
  // A share or device path is absolute; a drive needs a root after it.
  if (v > 2 || isSep(p[0])) return true;
  // C:\x is absolute, but C:x depends on the current directory of that drive.
  return p.size() > 2 && isSep(p[2]);
}

std::string clean(std::string_view p) {
  size_t v = winVolumeLen(p);
  std::string vol = fromSlash(p.substr(0, v));
  std::string_view rest = p.substr(v);
  if (rest.empty()) {
    // A share alone is already complete, while a bare C: means the current directory of the drive
    // and becomes "C:.".
    if (v > 1 && isSep(p[0]) && isSep(p[1])) return vol;
    return vol + ".";
  }
  std::string out = cleanRest(rest, isSep, kSeparator);
  if (out.empty()) out = ".";
  // A relative first element holding a colon would read as a drive.
  if (v == 0 && !isSep(rest[0])) {
    size_t end = out.find(kSeparator);
    // For example a\..\c:x cleans to c:x, which would name drive c; the result is .\c:x instead.
    if (out.substr(0, end).find(':') != std::string::npos) out = ".\\" + out;
  }
  return vol + out;
}

std::string join(const std::vector<std::string_view>& elems) {
  // No separator may follow a bare drive: "C:" and "a" give C:a, still relative to the drive,
  // where joinWith would make it C:\a.
  if (!elems.empty() && elems[0].size() == 2 && elems[0][1] == ':') {
    std::vector<std::string_view> rest(elems.begin() + 1, elems.end());
    std::string tail;
    bool any = false;
    for (auto e : rest) {
      if (e.empty()) continue;
      if (any) tail += kSeparator;
      tail += e;
      any = true;
    }
    return clean(std::string(elems[0]) + tail);
  }
  return joinWith(elems, kSeparator, clean);
}

std::string dir(std::string_view p) {
  size_t v = winVolumeLen(p);
  size_t i = lastSep(p, isSep, v);
  std::string d = clean(p.substr(v, i - v));
  std::string vol = fromSlash(p.substr(0, v));
  // With nothing after a share, clean returns ".", which must not be glued onto the share name.
  if (d == "." && v > 2) return vol;
  return vol + d;
}

std::string base(std::string_view p) { return baseOf(p, isSep, winVolumeLen(p), kSeparator); }
std::string_view ext(std::string_view p) { return extOf(p, isSep); }

std::string toSlash(std::string_view p) {
  std::string s(p);
  for (char& c : s) if (c == '\\') c = '/';
  return s;
}

std::string fromSlash(std::string_view p) {
  std::string s(p);
  for (char& c : s) if (c == '/') c = '\\';
  return s;
}

}  // namespace winpath

namespace posixpath {

std::string clean(std::string_view p) {
  std::string out = cleanRest(p, isSep, kSeparator);
  return out.empty() ? "." : out;
}

std::string join(const std::vector<std::string_view>& elems) { return joinWith(elems, kSeparator, clean); }

// "/a" gives "/" and "a" gives ".". A trailing separator counts as the last one, so "a/b/" gives
// "a/b".
std::string dir(std::string_view p) {
  size_t i = lastSep(p, isSep, 0);
  return clean(p.substr(0, i));
}

std::string base(std::string_view p) { return baseOf(p, isSep, 0, kSeparator); }
std::string_view ext(std::string_view p) { return extOf(p, isSep); }

}  // namespace posixpath

std::string cleanURLPath(std::string_view p) {
  // The added slash makes the path rooted, so ".." cannot climb above it: "../../x" becomes "/x",
  // and an empty path becomes "/".
  std::string s = "/" + std::string(p);
  return posixpath::clean(s);
}

}  // namespace kiv
