#include "saves/locations/collect.h"

#include <algorithm>
#include <unordered_set>

#include "base/format.h"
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
  // One walk never gives two files the same name when root ids are unique
  // (distinct clean paths below one root have distinct rests), so only the
  // names of earlier patterns need a lookup. Otherwise every name is kept.
  std::unordered_set<std::string> earlier;
  bool uniqueIds = true;
  for (size_t i = 0; i < ctx.roots.size(); ++i) {
    for (size_t j = 0; j < i; ++j) uniqueIds = uniqueIds && ctx.roots[i].id != ctx.roots[j].id;
  }
  auto visit = [&](std::string_view logical, std::string_view real) -> Error {
    if (cache.isReserved(logical) || (real != logical && cache.isReserved(real))) return {};
    std::optional<std::string> name = ctx.archiveName(logical);
    if (!name) return errorf("%s has no archive name", logical);
    if (name->size() > maxArchiveNameBytes) {
      return errorf("save file name longer than %d bytes: %s", maxArchiveNameBytes, *name);
    }
    if (earlier.contains(*name)) return {};
    if (files.size() >= maxSaveFiles) return errorf("more than %d save files", maxSaveFiles);
    if (!uniqueIds) earlier.insert(*name);
    files.push_back({std::string(real), std::move(*name)});
    return {};
  };
  for (size_t i = 0; i < patterns.size(); ++i) {
    size_t before = files.size();
    if (Error err = walk(ctx, patterns[i], cache, visit)) return fail(err);
    if (uniqueIds && i + 1 < patterns.size()) {
      for (size_t k = before; k < files.size(); ++k) earlier.insert(files[k].name);
    }
  }
  // Walks visit entries in name order, so the list is mostly sorted already.
  auto byName = [](const saveFile& a, const saveFile& b) { return a.name < b.name; };
  if (!std::is_sorted(files.begin(), files.end(), byName)) std::sort(files.begin(), files.end(), byName);
  return files;
}

}  // namespace kiv
