/*
 * Finds the files one save pattern covers and hands each to a visitor. walk first corrects the
 * spelling of the literal folders when the pattern folds case, then checks the base against the
 * reserved folders, and then either looks up a single file or lets walker recurse through the
 * tree. Listings come from dirCache, which patterns can share, while the count of entries read
 * belongs to one call of walk. Missing folders count as empty; other failures end the walk.
 */
#include "saves/locations/walk.h"

#include <algorithm>
#include <iterator>

#include "base/format.h"
#include "saves/locations/realdirs.h"
#include "saves/locations/reserved.h"

namespace kiv {
namespace {

bool isBudget(const Error& err) { return as<budgetError>(err) != nullptr; }

// Within a walk: the budget error passes unchanged, others get the pattern.
Error inPattern(const savePattern& pat, const Error& err) {
  if (isBudget(err)) return err;
  return errorf("save path %s: %w", pat.src, err);
}

// The name with each sequence that isn't UTF-8 replaced by U+FFFD.
std::string replaceInvalid(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t len;
    appendRune(out, decodeRune(name, i, len));
    i += len;
  }
  return out;
}

// The state of one recursive walk. It borrows the arguments and locals of walk through references,
// so it must not outlive that call. names works as a stack: visitDir pushes an entry, uses it and
// pops it again.
struct walker {
  const savePattern& pat;
  dirCache& cache;
  const visitFunc& visit;
  const chargeFunc& charge;
  const folderFunc& folders;
  std::string logicalBase;         // cleaned, so that appending names keeps it clean
  std::vector<std::string> names;  // below the base, of the folder being visited

  Error visitDir(const std::string& folder) {
    auto listing = cache.entries(folder, charge);
    if (!listing) {
      // A folder may vanish after its parent was listed, and a reserved one fails with the same
      // kind of error, so both are passed over.
      if (platform::isNotExist(listing.error())) return {};
      return inPattern(pat, listing.error());
    }
    if (folders) KIV_TRY(folders(folder, **listing));
    for (const auto& entry : **listing) {
      bool dir = entry.type == platform::FileType::directory;
      bool file = entry.type == platform::FileType::regular;
      if (!dir && !file) continue;  // links, junctions, devices, pipes, sockets
      bool utf8 = validUTF8(entry.name);
      names.push_back(utf8 ? entry.name : replaceInvalid(entry.name));
      // Matching uses the name with its invalid bytes replaced, so a badly encoded name is an
      // error only where the pattern covers it; elsewhere it is ignored.
      bool covered = dir ? pat.viableDir(names) : pat.matchNames(names);
      Error err;
      if (covered) {
        std::string path = appendPart(nativeFlavour, folder, entry.name);
        if (!utf8) {
          err = errorf("save path %s: %q is not a UTF-8 name; nothing was synced", pat.src, path);
        } else if (dir) {
          if (!cache.isReserved(path)) err = visitDir(path);
        } else {
          err = visit(appendParts(nativeFlavour, logicalBase, names), path);
        }
      }
      // Popped before the error check, so that names describes this folder again for the next
      // entry.
      names.pop_back();
      if (err) return err;
    }
    return {};
  }
};

}  // namespace

Result<std::vector<platform::DirEntry>> readDirBounded(std::string_view folder, const chargeFunc& charge) {
  // Each batch is paid for before the next is read, so a runaway folder is
  // stopped after one batch over the budget, however large it is.
  KIV_ASSIGN(platform::DirReader dir, platform::DirReader::open(folder));
  std::vector<platform::DirEntry> all;
  for (;;) {
    KIV_ASSIGN(std::vector<platform::DirEntry> batch, dir.next(listingBatchSize));
    if (batch.empty()) break;
    // With full batches of 1024, 48 make 49152 entries and pass; the 49th makes 50176 and stops
    // the listing at a limit of 50000.
    if (Error err = charge(batch.size())) return fail(err);
    std::move(batch.begin(), batch.end(), std::back_inserter(all));
  }
  // The system gives entries in no fixed order; sorting makes the order of visits, and so which
  // error or file comes first, repeatable.
  std::sort(all.begin(), all.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  return all;
}

Result<const std::vector<platform::DirEntry>*> dirCache::entries(std::string_view folder,
                                                                  const chargeFunc& charge) {
  if (isReserved(folder)) {
    platform::pathError notExist("open", std::string(folder), "", platform::ErrKind::notExist, 0,
                                 "file does not exist");
    Error cause(std::make_shared<const platform::pathError>(std::move(notExist)));
    return fail(errorf("%s is kiv's own folder: %w", folder, cause));
  }
  // Cleaning the key lets "G" and "G/" share one listing, so the folder is neither read nor
  // charged twice.
  std::string key = cleanOn(nativeFlavour, folder);
  if (auto hit = listings_.find(key); hit != listings_.end()) return &hit->second;
  KIV_ASSIGN(std::vector<platform::DirEntry> listing, readDirBounded(key, charge));
  // An unordered_map keeps its elements in place when it grows. The walk depends on this: it still
  // iterates over a parent's listing while deeper calls add new ones.
  return &listings_.emplace(std::move(key), std::move(listing)).first->second;
}

Result<std::vector<std::string>> dirCache::names(std::string_view folder, const chargeFunc& charge) {
  KIV_ASSIGN(const std::vector<platform::DirEntry>* listing, entries(folder, charge));
  std::vector<std::string> out;
  out.reserve(listing->size());
  for (const auto& e : *listing) out.push_back(e.name);
  return out;
}

Result<std::vector<std::string>> onDiskSpelling(std::string_view folder, const std::vector<std::string>& parts,
                                                const namesFunc& names) {
  std::vector<std::string> out = parts;
  // stat follows links, so the starting folder may be a link. The parts below are checked with
  // lstat, where a link is not a folder and ends the respelling.
  auto info = platform::stat(folder);
  if (!info) {
    if (platform::isNotExist(info.error())) return out;
    return fail(info.error());
  }
  if (!info->isDir()) return out;
  std::string current(folder);
  for (auto& part : out) {
    auto listing = names(current);
    if (!listing) {
      if (platform::isNotExist(listing.error())) break;
      return fail(listing.error());
    }
    std::vector<std::string> candidates;
    for (auto& name : *listing) {
      if (eqName(name, part, true)) candidates.push_back(std::move(name));
    }
    if (candidates.empty()) break;
    // With several candidates, an exact match leaves part as declared. For "mygame" with MYGAME
    // and MyGame on disk there is none, so it fails rather than pick one.
    if (candidates.size() > 1) {
      if (std::find(candidates.begin(), candidates.end(), part) == candidates.end()) {
        std::string list;
        for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + c;
        return fail(errorf("%s is ambiguous here: %s: %w", joinOn(nativeFlavour, current, part), list,
                           errAmbiguousSpelling));
      }
    } else {
      part = std::move(candidates[0]);
    }
    current = joinOn(nativeFlavour, current, part);
    auto next = platform::lstat(current);
    if (!next) {
      if (platform::isNotExist(next.error())) break;
      return fail(next.error());
    }
    if (!next->isDir()) break;
  }
  return out;
}

// The pattern carries what it needs of the context (root, folding, flavour).
Error walk([[maybe_unused]] const saveContext& ctx, const savePattern& pattern, dirCache& cache,
           const visitFunc& visit, const folderFunc& folders) {
  if (!pattern.root) return {};
  // Starts at zero for each pattern. Listings already in the cache never call charge, so they add
  // nothing here.
  size_t charged = 0;
  const std::string budget =
      sprintf("save path %s: more than %d entries to look through; nothing was synced", pattern.src, maxWalkEntries);
  chargeFunc charge = [&](size_t n) -> Error {
    charged += n;
    if (charged > maxWalkEntries) return makeError(budgetError(budget));
    return {};
  };

  savePattern pat = pattern;
  if (pat.ci) {
    auto spelled = onDiskSpelling(realRootOr(pat.root->path), pat.lit,
                                  [&](std::string_view folder) { return cache.names(folder, charge); });
    if (!spelled) return inPattern(pat, spelled.error());
    pat.lit = std::move(*spelled);
  }

  std::string logicalBase = pat.base();
  // The base is tested both as the context spells it and through the resolved root, since a link
  // may make only one of them show a reserved folder.
  if (cache.isReserved(logicalBase)) return {};
  std::string realBase = appendParts(nativeFlavour, realRootOr(pat.root->path), pat.lit);
  if (cache.isReserved(realBase)) return {};

  if (!pat.literal()) {
    auto folder = existingRealDirs(pat.root->path, pat.lit);
    if (!folder) return inPattern(pat, folder.error());
    if (folder->empty() || cache.isReserved(*folder)) return {};
    walker w{pat, cache, visit, charge, folders, cleanOn(nativeFlavour, logicalBase), {}};
    return w.visitDir(*folder);
  }

  // The last part names the file, so only the parts before it have to be real folders.
  std::vector<std::string> dirs(pat.lit.begin(), pat.lit.end() - 1);
  auto folder = existingRealDirs(pat.root->path, dirs);
  if (!folder) return inPattern(pat, folder.error());
  if (folder->empty()) return {};
  // This listing serves only the folders callback; the file itself is found by lstat below, so
  // without a callback nothing is read or charged here.
  if (folders && !cache.isReserved(*folder)) {
    auto listing = cache.entries(*folder, charge);
    if (!listing && !platform::isNotExist(listing.error())) return inPattern(pat, listing.error());
    if (listing) KIV_TRY(folders(*folder, **listing));
  }
  std::string file = joinOn(nativeFlavour, *folder, pat.lit.back());
  auto info = platform::lstat(file);
  if (!info) {
    if (platform::isNotExist(info.error())) return {};
    return inPattern(pat, info.error());
  }
  if (!info->isRegular()) return {};
  return visit(logicalBase, file);
}

}  // namespace kiv
