/*
 * Reuses the save pattern walk to find temporary files: the callback that gets each folder's
 * entries deletes matching names, and the other callback does nothing. Stale staging folders go
 * last, and no failure reaches the caller.
 */
#include "saves/sync/leftovers.h"

#include "base/format.h"
#include "base/print.h"
#include "localfs/durable.h"
#include "platform/fs.h"
#include "saves/archive/staging.h"
#include "saves/locations/paths.h"
#include "saves/locations/reserved.h"
#include "saves/locations/walk.h"

namespace kiv {

void removeLeftovers(const std::vector<savePattern>& patterns) {
  bool warned = false;
  // Both steps share this flag, so once a file could not be removed, a failure on the staging
  // folders prints nothing.
  auto warn = [&](const std::string& what, const Error& err) {
    if (warned) return;
    warned = true;
    printErr(sprintf("warning: could not remove kiv's leftover %s: %v\n", what, err));
  };
  dirCache cache(reservedDirs());
  auto folder = [&](std::string_view dir, const std::vector<platform::DirEntry>& entries) -> Error {
    for (const platform::DirEntry& e : entries) {
      // Both tests must pass: a directory with such a name stays, and so does a regular file with
      // any other name.
      if (e.type != platform::FileType::regular || !localfs::madeByCreateTemp(e.name)) continue;
      std::string path = joinOn(nativeFlavour, dir, e.name);
      Error err = platform::removeFile(path);
      // Not made durable: a crash that undoes the removal only brings the
      // leftover back for the next run.
      if (err && !platform::isNotExist(err)) warn(path, err);
    }
    return {};
  };
  auto none = [](std::string_view, std::string_view) -> Error { return {}; };
  for (const savePattern& pat : patterns) walk(saveContext{}, pat, cache, none, folder).ignore();
  if (auto stale = removeStaleStagingDirs(); !stale) warn("staging folders", stale.error());
}

}  // namespace kiv
