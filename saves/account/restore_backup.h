// `kiv saves restore-backup SLUG NAME`: puts a game's files from the kept
// copy NAME (kept_list.h) back into its save folders, under the names they
// had when they were kept.
//
// A kept folder holds, below the game's folder, one folder per place the
// files came from: a save context root ("APPDATA", "XDG_DATA_HOME", ...;
// the copies of a pull and of a restore) or a save pattern's namespace (the
// switch's copies; a position in the app's pattern list in the switch's
// older layout), which maps back to the pattern through the ledger, or else
// through the app's current declarations on this computer.
//
// Nothing is lost by it: every local file it replaces with other bytes is
// first kept in a new "_restore-<UTC>" copy, complete and durable before the
// first save file changes; each save file is then written whole and
// durably (temporary file, flush, rename), so that a kill at any step
// leaves every file the old one or the new one. It holds the app's lock,
// refuses while the game runs, while a switch is unfinished and for a game
// the desktop app manages, and changes no sync state: status then shows the
// restored files as local changes, and the player decides whether to push.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "localfs/locks.h"
#include "saves/locations/context.h"
#include "saves/record/ledger.h"

namespace kiv {

// The app's current declarations in ledger form; asked only for a
// namespace that the ledger doesn't know.
using declaredPatterns = std::function<Result<std::vector<ledgerPattern>>()>;

struct restoreBackupJob {
  std::string lockDir;
  std::vector<std::string> roots;  // localfs::keptCopyRootsFor(lockDir); new copies go to the first
  std::string slug;
  std::string name;  // the kept copy
  saveContext ctx;
  declaredPatterns declared;
  Time now;
};

// Errors, each one line and before anything changes: a name or game
// without a copy ("... `kiv saves backups` lists them"); "%s matches none
// of %s's save folders on this computer; copy its files back by hand" (the
// folder in the copy); "%s is running; restore its saves when it has
// exited"; an unfinished switch; errThisGameManaged; the app lock's
// errAppBusy. After the copy is kept: "%s changed during the restore ...",
// and file errors.
[[nodiscard]] Error restoreBackup(const restoreBackupJob& job,
                                  const localfs::LockWaiter& waiter = localfs::LockWaiter::standard());

}  // namespace kiv
