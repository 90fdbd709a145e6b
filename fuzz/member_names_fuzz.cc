// Archive member names as a restore meets them. Input: a flag byte (bit 0:
// a context with Windows paths, else POSIX paths), then names separated by
// "\n"; the POSIX patterns are paired with Windows ones.
//   - the name checks and lower-casing take any bytes, and lower-casing
//     maps UTF-8 to UTF-8;
//   - a destination is always below the root it names, with no ".." part
//     on the way, however the name is spelled;
//   - foldedTreeClash agrees with a plain quadratic search.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "saves/archive/dest.h"
#include "saves/archive/names.h"
#include "saves/locations/paths.h"
#include "saves/locations/pattern.h"

namespace {

struct setup {
  kiv::saveContext ctx;
  std::vector<kiv::savePattern> patterns;
};

setup makeSetup(bool windows) {
  setup s;
  if (windows) {
    s.ctx = {"windows",
             {{"HOME", "C:\\Users\\p"},
              {"APPDATA", "C:\\Users\\p\\AppData\\Roaming"},
              {"LOCALAPPDATA", "C:\\Users\\p\\AppData\\Local"}},
             kiv::pathFlavour::windows};
  } else {
    s.ctx = {"linux", {{"HOME", "/home/p"}, {"XDG_DATA_HOME", "/home/p/.local/share"}}, kiv::pathFlavour::posix};
  }
  for (const char* d : {"{HOME}/**", "{APPDATA}/MyGame/*.sav", "{XDG_DATA_HOME}/MyGame/**"}) {
    s.patterns.push_back(kiv::compileSavePattern(s.ctx, d));
  }
  if (!windows) {
    // Paired with Windows declarations: names in their Windows form go
    // below these patterns' bases too.
    s.patterns[0].windows = kiv::windowsForm{"HOME", {"AppData"}};
    s.patterns[2].windows = kiv::windowsForm{"APPDATA", {"MyGame"}};
  }
  return s;
}

const setup& setupFor(bool windows) {
  static const setup win = makeSetup(true), posix = makeSetup(false);
  return windows ? win : posix;
}

bool hasDotDotPart(std::string_view rest, bool windows) {
  for (size_t start = 0;;) {
    size_t sep = windows ? rest.find_first_of("/\\", start) : rest.find('/', start);
    std::string_view part = rest.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (part == "..") return true;
    if (sep == std::string_view::npos) return false;
    start = sep + 1;
  }
}

void checkBelow(const setup& s, const kiv::saveRoot& root, std::string_view dest) {
  bool windows = s.ctx.flavour == kiv::pathFlavour::windows;
  bool known = false;
  for (const auto& r : s.ctx.roots) known = known || r == root;
  if (!known) std::abort();
  if (!dest.starts_with(root.path) || dest.size() <= root.path.size() + 1) std::abort();
  std::string_view rest = dest.substr(root.path.size() + 1);
  char sep = dest[root.path.size()];
  if (sep != '/' && !(windows && sep == '\\')) std::abort();
  if (hasDotDotPart(rest, windows)) std::abort();
}

void checkName(const setup& s, std::string_view name) {
  (void)kiv::memberNameProblem(name);
  for (size_t start = 0;;) {
    size_t slash = name.find('/', start);
    (void)kiv::windowsNameProblem(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (kiv::validUTF8(name)) {
    if (!kiv::validUTF8(kiv::unicodeLower(name))) std::abort();
  }
  if (auto place = kiv::memberDest(s.ctx, name); place && *place) {
    // The raw placement may name the root folder itself ("/home/p/"); only
    // a covered destination must be a file below it.
    if (!(*place)->restText.empty()) checkBelow(s, (*place)->root, (*place)->root.path + "/" + (*place)->restText);
    for (const auto& part : (*place)->rest) {
      if (part == "..") std::abort();
    }
  }
  if (auto h = kiv::restoreDest(s.ctx, s.patterns, name); h && *h) {
    checkBelow(s, (*h)->root, (*h)->dest);
    for (const auto& part : (*h)->rel) {
      if (part == "..") std::abort();
    }
  }
}

std::string folded(std::string_view p) {
  std::string f = kiv::unicodeLower(p);
  while (!f.empty() && f.back() == '/') f.pop_back();
  return f;
}

// Whether folder, folded, is a proper leading folder of path, folded.
bool isFolderOf(const std::string& folder, const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (path.compare(0, pos, folder) == 0 && pos == folder.size()) return true;
  }
  return false;
}

std::optional<std::pair<size_t, size_t>> clashReference(const std::vector<std::string>& paths) {
  std::vector<std::string> f;
  for (const auto& p : paths) f.push_back(folded(p));
  for (size_t j = 0; j < f.size(); j++) {
    for (size_t i = 0; i < f.size(); i++) {
      if (isFolderOf(f[j], f[i])) return std::pair{j, i};
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const setup& s = setupFor(data[0] & 1);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    size_t nl = rest.find('\n', start);
    names.emplace_back(rest.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (const auto& n : names) checkName(s, n);
  if (names.size() <= 32 && kiv::foldedTreeClash(names) != clashReference(names)) std::abort();
  return 0;
}
