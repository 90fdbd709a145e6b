#include "saves/locations/collect.h"

#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "saves/locations/pairing.h"
#include "saves/locations/pattern.h"
#include "saves/locations/reserved.h"
#include "saves/locations/walk.h"

namespace kiv {

Result<std::vector<saveFile>> collectFiles(const savePathDecls& decls, const saveContext& ctx) {
  return collectFilesWith(decls, ctx, reservedDirs());
}

Result<std::vector<saveFile>> collectFilesWith(const savePathDecls& decls, const saveContext& ctx,
                                               std::vector<std::string> reserved) {
  KIV_ASSIGN(std::vector<savePattern> patterns, savePatterns(ctx, decls));
  dirCache cache(std::move(reserved));
  std::vector<saveFile> files;
  // Every name is remembered: even one walk can reach a name twice, when a
  // root deeper than the pattern's own matches two spellings of a folder
  // under case folding (Roaming and ROAMING on a case-sensitive disk).
  std::unordered_set<std::string> seen;
  // Paired patterns can give one file two names (two Windows folders that
  // are one folder here); the first pattern that reaches it names it.
  const bool paired = speaksWindowsForm(ctx, decls);
  std::unordered_set<std::string> seenPaths;
  auto visit = [&](std::string_view logical, std::string_view real) -> Error {
    if (cache.isReserved(logical) || (real != logical && cache.isReserved(real))) return {};
    if (paired && !seenPaths.emplace(real).second) return {};
    std::optional<std::string> name = storedName(ctx, patterns, logical);
    if (!name) return errorf("%s has no archive name", logical);
    if (name->size() > maxArchiveNameBytes) {
      return errorf("save file name longer than %d bytes: %s", maxArchiveNameBytes, *name);
    }
    if (seen.contains(*name)) return {};
    if (files.size() >= maxSaveFiles) return errorf("more than %d save files", maxSaveFiles);
    seen.insert(*name);
    files.push_back({std::string(real), std::move(*name)});
    return {};
  };
  for (const auto& pattern : patterns) {
    if (Error err = walk(ctx, pattern, cache, visit)) return fail(err);
  }
  // Walks visit entries in name order, so the list is mostly sorted already.
  auto byName = [](const saveFile& a, const saveFile& b) { return a.name < b.name; };
  if (!std::is_sorted(files.begin(), files.end(), byName)) std::sort(files.begin(), files.end(), byName);
  return files;
}

}  // namespace kiv
