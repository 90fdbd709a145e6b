#include "saves/locations/collect.h"

#include <map>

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
  std::map<std::string, std::string> found;  // archive name -> real path
  auto visit = [&](std::string_view logical, std::string_view real) -> Error {
    if (inReserved(logical, cache.reserved()) || inReserved(real, cache.reserved())) return {};
    std::optional<std::string> name = ctx.archiveName(logical);
    if (!name) return errorf("%s has no archive name", logical);
    if (name->size() > maxArchiveNameBytes) {
      return errorf("save file name longer than %d bytes: %s", maxArchiveNameBytes, *name);
    }
    if (found.contains(*name)) return {};
    if (found.size() >= maxSaveFiles) return errorf("more than %d save files", maxSaveFiles);
    found.emplace(std::move(*name), std::string(real));
    return {};
  };
  for (const auto& pat : patterns) {
    if (Error err = walk(ctx, pat, cache, visit)) return fail(err);
  }
  std::vector<saveFile> out;
  out.reserve(found.size());
  for (auto& [name, path] : found) out.push_back({std::move(path), name});
  return out;
}

}  // namespace kiv
