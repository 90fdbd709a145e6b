/*
 * Splits paths into a root and parts and compares them purely as text. rootOf cuts off the volume
 * and notes the separator after it; pathParts, prefixEnd and componentCount start from that view
 * and then walk the rest, so they agree on where the parts begin. stripPrefixCI is prefixEnd
 * followed by collecting what remains. On posix the volume is empty, so a root is "/" or nothing.
 */
#include "saves/locations/paths.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/format.h"
#include "base/path.h"

namespace kiv {
namespace {

bool isSepOn(pathFlavour f, char c) { return isSepOf(f, c); }

// A path's root, read in place: the volume name and whether a separator
// follows it; rest is the text after both.
struct rootView {
  // Both views point into the caller's path and must not outlive it. rest still begins with the
  // separator when sep is set.
  std::string_view volume;
  bool sep = false;
  std::string_view rest;
};

rootView rootOf(std::string_view path, pathFlavour f) {
  rootView r;
  if (f == pathFlavour::windows) r.volume = winpath::volumeName(path);
  r.rest = path.substr(r.volume.size());
  r.sep = !r.rest.empty() && isSepOn(f, r.rest.front());
  return r;
}

// Roots compare as pathParts spells them: volume separators are all one.
bool sameRoot(const rootView& a, const rootView& b, bool fold, pathFlavour f) {
  // Sizes can be compared first because neither ASCII folding nor the spelling of a separator
  // changes a length. The sep test keeps C:\x from counting as lying under C:.
  if (a.sep != b.sep || a.volume.size() != b.volume.size()) return false;
  for (size_t i = 0; i < a.volume.size(); ++i) {
    char x = a.volume[i], y = b.volume[i];
    if (isSepOn(f, x) && isSepOn(f, y)) continue;
    if (fold ? asciiLower(x) != asciiLower(y) : x != y) return false;
  }
  return true;
}

}  // namespace

char separatorOf(pathFlavour f) { return f == pathFlavour::windows ? '\\' : '/'; }

bool isAbsOn(pathFlavour f, std::string_view p) {
  return f == pathFlavour::windows ? winpath::isAbs(p) : posixpath::isAbs(p);
}

std::string cleanOn(pathFlavour f, std::string_view p) {
  return f == pathFlavour::windows ? winpath::clean(p) : posixpath::clean(p);
}

std::string joinOn(pathFlavour f, std::string_view a, std::string_view b) {
  return f == pathFlavour::windows ? winpath::join(a, b) : posixpath::join(a, b);
}

namespace {
void appendTo(pathFlavour f, std::string& out, std::string_view part) {
  // An empty out gets a separator too: "" and "x" give "/x" on posix.
  if (out.empty() || !isSepOn(f, out.back())) out += separatorOf(f);
  out += part;
}
}  // namespace

std::string appendParts(pathFlavour f, std::string_view p, const std::vector<std::string>& parts) {
  std::string out(p);
  for (const auto& part : parts) appendTo(f, out, part);
  return out;
}

std::string appendPart(pathFlavour f, std::string_view p, std::string_view part) {
  std::string out;
  out.reserve(p.size() + 1 + part.size());
  out += p;
  appendTo(f, out, part);
  return out;
}

std::string rootText(std::string_view path, pathFlavour f, size_t* restAt) {
  rootView r = rootOf(path, f);
  std::string root(r.volume);
  std::replace(root.begin(), root.end(), '/', '\\');
  if (r.sep) root += separatorOf(f);
  // rest keeps its leading separators, so for C:\a the offset is 4 - 2 = 2, at the backslash;
  // forEachPart skips it.
  if (restAt) *restAt = path.size() - r.rest.size();
  return root;
}

splitPath pathParts(std::string_view path, pathFlavour f) {
  splitPath out;
  rootView r = rootOf(path, f);
  out.root = rootText(path, f);
  forEachPart(r.rest, f, [&](std::string_view piece) {
    out.parts.emplace_back(piece);
    return true;
  });
  return out;
}

bool eqName(std::string_view a, std::string_view b, bool fold) {
  return fold ? equalFoldASCII(a, b) : a == b;
}

std::optional<size_t> prefixEnd(std::string_view path, std::string_view prefix, bool fold, pathFlavour f) {
  rootView p = rootOf(path, f), q = rootOf(prefix, f);
  if (!sameRoot(p, q, fold, f)) return std::nullopt;
  // Walk both texts part by part; every part of prefix must meet its twin.
  size_t i = 0;
  // i only moves forward and ends just after the last part matched. For C:\Users\x and prefix
  // c:/users with fold, text is \Users\x, i stops at 6 and the result is 10 - 8 + 6 = 8, where \x
  // starts.
  const std::string_view text = p.rest;
  bool ok = true;
  auto nextPart = [&](std::string_view& out) {
    for (;;) {
      while (i < text.size() && isSepOn(f, text[i])) ++i;
      if (i >= text.size()) return false;
      size_t start = i;
      while (i < text.size() && !isSepOn(f, text[i])) ++i;
      out = text.substr(start, i - start);
      // forEachPart drops "." from the prefix, so it must be skipped here as well, or the parts
      // would fall out of step.
      if (out != ".") return true;
    }
  };
  forEachPart(q.rest, f, [&](std::string_view want) {
    std::string_view got;
    // A path that runs out of parts before the prefix does fails here, and returning ok ends the
    // walk at the first mismatch.
    ok = nextPart(got) && eqName(got, want, fold);
    return ok;
  });
  if (!ok) return std::nullopt;
  return path.size() - text.size() + i;
}

std::optional<std::vector<std::string>> stripPrefixCI(std::string_view path, std::string_view prefix,
                                                      bool fold, pathFlavour f) {
  std::optional<size_t> end = prefixEnd(path, prefix, fold, f);
  if (!end) return std::nullopt;
  std::vector<std::string> rest;
  forEachPart(path.substr(*end), f, [&](std::string_view piece) {
    rest.emplace_back(piece);
    return true;
  });
  return rest;
}

size_t componentCount(std::string_view path, pathFlavour f) {
  rootView r = rootOf(path, f);
  // C:x counts 1 + 0 + 1 = 2, while C:\x counts 1 + 1 + 1 = 3.
  size_t n = (r.volume.empty() ? 0 : 1) + (r.sep ? 1 : 0);
  forEachPart(r.rest, f, [&](std::string_view) {
    ++n;
    return true;
  });
  return n;
}

}  // namespace kiv
