// The switch's backups: each listed save file is moved aside into the
// switch folder exactly (localfs/exact_move.h), durably, and so that a run
// cut off at any point can simply be repeated: a file already moved is no
// longer listed, one whose backup already holds its bytes is removed, and
// one whose backup name holds other bytes goes to "name~1", "name~2", ...
//
// The backup root is "save-backups" beside the lock folder; a switch
// folder is the backup root joined with "_switch-" and the switch's time
// stamp.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "saves/account/inventory.h"

namespace kiv {

// Whether the move's source folder is still the folder that was listed:
// reached from the root through real folders only, spelled the same (up to
// Unicode lower case) and of the same identity. Errors: "%s: %w" with the
// source and errFolderChanged, or with the failure of walking to it.
[[nodiscard]] Error verifySource(const switchMove& m);

// verifySource, then moves the file to its destination (or the first free
// "~n" name) with moveFile. A source gone since the listing is success.
// Errors: "%s: %w" with errFolderChanged for a source that is now no
// regular file; "the backup folder %s can't be made durable, so %s stays:
// %w"; "the backup %s can't be made durable, so %s stays: %w"; "move %s:
// %w".
[[nodiscard]] Error moveAside(const switchMove& m);

// flushExisting of a backup file, then syncBackupChain of its folder.
[[nodiscard]] Error flushBackup(std::string_view path, std::string_view top);

// Makes folder and each folder above it durable, up to and including the
// backup root (the switch folder's parent), or up to a volume root.
[[nodiscard]] Error syncBackupChain(std::string_view folder, std::string_view top);

// Makes the whole switch folder durable, every folder below it first, then
// the backup root. A missing switch folder is success.
[[nodiscard]] Error syncBackupTree(std::string_view top);

// Checks, before a fresh switch moves anything, that the backup root can
// take a rename that refuses to replace (the files of an earlier probe
// that was killed go first). Every failure reads "kiv can't make
// safe backups on %s; move the kiv state folder to another drive".
[[nodiscard]] Error probeBackupRoot(std::string_view folder);

// Deletes the ".kiv-*.tmp" files (the probe's too) that an interrupted run
// left anywhere in the switch folder. Errors: "clean up the switch's temp
// files: %w".
[[nodiscard]] Error removeSwitchTemps(std::string_view top);

// moveAside's flushBackup; nothing in the program reassigns it.
using backupFlushOp = std::function<Error(std::string_view path, std::string_view top)>;
extern backupFlushOp flushBackupForMove;

}  // namespace kiv
