/*
 * Lists, without moving anything, where each save file of an old account goes in the switch
 * folder. captureRoots first pins the identity of the pattern roots; switchInventoryIn then walks
 * one pattern at a time, comparing its root with that record before and after, and turns each file
 * it accepts into a switchMove. Both share one loop over the ledger, so they skip the same
 * patterns and stop at the first error. The walk keeps its duplicate set, folder identities and
 * size totals across patterns, which makes the pattern order decide who gets a shared file.
 */
#include "saves/account/inventory.h"

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/path.h"
#include "base/unicode_lower.h"
#include "platform/fs.h"
#include "saves/locations/realdirs.h"
#include "saves/locations/reserved.h"
#include "saves/locations/walk.h"

namespace kiv {
namespace {

using patternFunc = std::function<Error(const std::string& slug, size_t position, const ledgerPattern& p,
                                        const savePattern& compiled)>;

// Every compilable pattern, apps in slug order, patterns in list order.
Error forEachCompilable(const machineAccount& ledger, const patternFunc& fn) {
  for (const std::string& slug : ledger.slugs()) {
    const std::vector<ledgerPattern>& list = ledger.Apps.at(slug).Patterns;
    for (size_t j = 0; j < list.size(); j++) {
      std::optional<savePattern> compiled = compileLedgerPattern(list[j]);
      // Skipped patterns still use up their position: in a list whose entry 0 doesn't compile, the
      // next pattern is passed as 1, which is the number a legacy folder uses.
      if (!compiled) continue;
      KIV_TRY(fn(slug, j, list[j], *compiled));
    }
  }
  return {};
}

bool digitsOnly(std::string_view name) {
  // The length bound decides too: "007" passes, twelve digits don't.
  if (name.empty() || name.size() > 11) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string rootMissingError::message() const {
  return sprintf(
      "%s holds saves kiv tracks but isn't available; reconnect it, or stop tracking it (its files won't be "
      "backed up)\nto stop tracking it: kiv saves forget %q",
      root, root);
}

Error rootIDs::same(const ledgerPattern& p) const {
  auto known = ids.find(p.Root);
  Result<localfs::fileID> now = localfs::dirIdentity(p.Root);
  // An unrecorded root, one whose identity can't be read and one that is now another folder all
  // give the same error. The end test comes first because known can't be dereferenced otherwise.
  if (known == ids.end() || !now || *now != known->second) return makeError<rootMissingError>(p.Root);
  return {};
}

Error rootIDs::check(const machineAccount& ledger) const {
  return forEachCompilable(ledger, [this](const std::string&, size_t, const ledgerPattern& p,
                                          const savePattern&) { return same(p); });
}

Result<rootIDs> captureRoots(const machineAccount& ledger) {
  rootIDs out;
  KIV_TRY(forEachCompilable(ledger, [&out](const std::string&, size_t, const ledgerPattern& p,
                                           const savePattern&) -> Error {
    // A root shared by patterns is recorded once and compared after that, so a swap between two of
    // them is an error instead of a new identity.
    if (out.ids.contains(p.Root)) return out.same(p);
    Result<localfs::fileID> id = localfs::dirIdentity(p.Root);
    if (!id) return makeError<rootMissingError>(p.Root);
    out.ids.emplace(p.Root, *id);
    return {};
  }));
  return out;
}

Result<bool> legacyBackupLayout(std::string_view top) {
  Result<std::vector<platform::DirEntry>> slugs = platform::readDir(top);
  if (!slugs) {
    if (platform::isNotExist(slugs.error())) return false;
    return fail(slugs.error());
  }
  for (const platform::DirEntry& slug : *slugs) {
    if (slug.type != platform::FileType::directory) continue;
    // An unreadable slug folder is an error, since answering false could mix the two layouts in
    // one folder.
    KIV_ASSIGN(std::vector<platform::DirEntry> inside, platform::readDir(nativepath::join(top, slug.name)));
    for (const platform::DirEntry& e : inside) {
      if (e.type == platform::FileType::directory && digitsOnly(e.name)) return true;
    }
  }
  return false;
}

Result<std::vector<switchMove>> switchInventoryIn(std::string_view top, const machineAccount& ledger,
                                                  const rootIDs& roots, const switchLimits& limits) {
  KIV_ASSIGN(bool legacy, legacyBackupLayout(top));
  dirCache cache(reservedDirs());
  saveContext none;
  const bool fold = nativeSaveContext().foldCase();
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, localfs::fileID> folderIDs;
  size_t nameBytes = 0;
  std::vector<switchMove> moves;

  KIV_TRY(forEachCompilable(ledger, [&](const std::string& slug, size_t j, const ledgerPattern& p,
                                        const savePattern& pat) -> Error {
    KIV_TRY(roots.same(p));
    std::string realRoot = realRootOr(p.Root);
    std::string base = pat.base();
    std::string folderName = legacy ? std::to_string(j) : p.namespaceID();
    Error walked = walk(none, pat, cache, [&](std::string_view logical, std::string_view real) -> Error {
      if (cache.isReserved(logical) || cache.isReserved(real)) return {};
      // One file listed by two patterns is moved once. Names that differ
      // only in case are one file only where the pattern's context folds
      // case; elsewhere (Linux) they are two files, and both move.
      if (!seen.insert(fold || p.CI ? unicodeLower(real) : std::string(real)).second) return {};
      // Counted after the reserved and duplicate tests, so only files to be moved use up the
      // limits. Reaching a limit is allowed: with files = 2 the third file fails.
      nameBytes += real.size();
      if (moves.size() >= limits.files || nameBytes > limits.nameBytes) {
        return errorf("more than %d save files or %d MiB of file names to move", limits.files,
                      limits.nameBytes >> 20);
      }
      // With base /d/demo, /d/demo/p1/slot.sav gives p1 and slot.sav. When nothing is left, the
      // pattern names the file itself and its name is used.
      std::vector<std::string> below = stripPrefixCI(logical, base, p.CI).value_or(std::vector<std::string>{});
      if (below.empty()) below.push_back(nativepath::base(logical));
      std::string folder = nativepath::dir(real);
      // Taken from resolved paths, so a link that leads out of the root is refused here. With root
      // /d, a file in /d/demo/p1 gives demo and p1.
      std::optional<std::vector<std::string>> relDir = stripPrefixCI(folder, realRoot, false);
      if (!relDir) return errorf("%s is outside %s", real, realRoot);
      auto known = folderIDs.find(folder);
      if (known == folderIDs.end()) {
        KIV_ASSIGN(localfs::fileID id, localfs::dirIdentity(folder));
        known = folderIDs.emplace(folder, id).first;
      }
      std::string dst = appendParts(nativeFlavour, nativepath::join(nativepath::join(top, slug), folderName), below);
      moves.push_back(switchMove{slug, p.Root, std::move(*relDir), known->second, std::string(real), std::move(dst),
                                 std::string(top)});
      return {};
    });
    // A root that went away during the walk explains the walk's error.
    KIV_TRY(roots.same(p));
    if (walked) return errorf("%s: %w", slug, walked);
    return {};
  }));
  return moves;
}

Result<switchInventory> switchInventoryRoots(std::string_view top, const machineAccount& ledger) {
  KIV_ASSIGN(rootIDs roots, captureRoots(ledger));
  KIV_ASSIGN(std::vector<switchMove> moves, switchInventoryIn(top, ledger, roots));
  return switchInventory{std::move(moves), std::move(roots)};
}

}  // namespace kiv
