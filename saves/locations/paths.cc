#include "saves/locations/paths.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/format.h"
#include "base/path.h"

namespace kiv {
namespace {

bool isSepOn(pathFlavour f, char c) { return f == pathFlavour::windows ? winpath::isSep(c) : c == '/'; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct lowerRun {
  char32_t first, last;
  int32_t delta;
  uint8_t stride;
};
constexpr lowerRun kLowerRuns[] = {
#include "saves/locations/unicode_lower_table.inc"
};

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), r,
                             [](char32_t v, const lowerRun& run) { return v < run.first; });
  if (it == std::begin(kLowerRuns)) return r;
  const lowerRun& run = *(it - 1);
  if (r > run.last || (r - run.first) % run.stride != 0) return r;
  return static_cast<char32_t>(static_cast<int64_t>(r) + run.delta);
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

std::string appendParts(pathFlavour f, std::string_view p, const std::vector<std::string>& parts) {
  std::string out(p);
  for (const auto& part : parts) {
    if (out.empty() || !isSepOn(f, out.back())) out += separatorOf(f);
    out += part;
  }
  return out;
}

splitPath pathParts(std::string_view path, pathFlavour f) {
  splitPath out;
  std::string_view rest = path;
  if (f == pathFlavour::windows) {
    std::string_view volume = winpath::volumeName(path);
    out.root.assign(volume);
    std::replace(out.root.begin(), out.root.end(), '/', '\\');
    rest.remove_prefix(volume.size());
  }
  if (!rest.empty() && isSepOn(f, rest.front())) out.root += separatorOf(f);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSepOn(f, rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !isSepOn(f, rest[i])) ++i;
    std::string_view piece = rest.substr(start, i - start);
    if (!piece.empty() && piece != ".") out.parts.emplace_back(piece);
  }
  return out;
}

bool eqName(std::string_view a, std::string_view b, bool fold) {
  if (!fold) return a == b;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> stripPrefixCI(std::string_view path, std::string_view prefix,
                                                      bool fold, pathFlavour f) {
  splitPath p = pathParts(path, f);
  splitPath q = pathParts(prefix, f);
  if (!eqName(p.root, q.root, fold) || p.parts.size() < q.parts.size()) return std::nullopt;
  for (size_t i = 0; i < q.parts.size(); ++i) {
    if (!eqName(p.parts[i], q.parts[i], fold)) return std::nullopt;
  }
  return std::vector<std::string>(std::make_move_iterator(p.parts.begin() + q.parts.size()),
                                  std::make_move_iterator(p.parts.end()));
}

size_t componentCount(std::string_view path, pathFlavour f) {
  splitPath p = pathParts(path, f);
  size_t n = p.parts.size();
  if (f == pathFlavour::windows && !winpath::volumeName(path).empty()) ++n;
  if (!p.root.empty() && isSepOn(f, p.root.back())) ++n;
  return n;
}

std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, len);
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += s[i];  // not UTF-8: kept as it is
    } else {
      appendRune(out, lowerRune(r));
    }
    i += len;
  }
  return out;
}

}  // namespace kiv
