// Restore writing: a downloaded cloud save is scanned with staging, so every
// member's data is checked and hashed before the first save file is
// touched; then each planned file is written atomically and durably over
// whatever is there, keeping the replaced file's permission bits.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "saves/archive/scan.h"
#include "saves/locations/context.h"
#include "saves/locations/declarations.h"

namespace kiv {

struct restoreSummary {
  int64_t restored = 0;               // files written so far
  std::vector<std::string> unmapped;  // members that can't be placed here
  int64_t skipped = 0;                // members under roots this machine lacks
  std::vector<std::string> skippedRoots;
  std::string fp;                     // the fingerprint of the plan
};

// Called with the plan once it is known and before anything is written,
// when there is something to write; the sync session records the restore
// with it (and a forced pull keeps copies of the files it replaces).
using recordHook = std::function<Error(const saveScan& plan)>;

// Called right before a destination is replaced when the regular file
// there is no longer the entry that was there when the plan was made
// (another process, a game, wrote or made it since): the caller keeps a
// durable copy of the file at path, which is f's destination. An error
// stops the restore before that file.
using keepHook = std::function<Error(const plannedFile& f, const std::string& path)>;

struct restoreHooks {
  recordHook record;
  // Without it, a destination that changed stops the restore with
  // "%s changed while the cloud save was restored".
  keepHook keepChanged;
};

// Restores archive onto this machine. The summary is filled as far as the
// work went, also on failure: before the hook nothing has changed; after
// it, every file is either the old one or the complete new one, and
// `restored` says how many were written. Errors: the scanner's,
// "record the restore in sync state (nothing restored): %w", "refusing to
// use %s: %w", the keep hook's, and file errors.
[[nodiscard]] Error unpackSaves(std::span<const uint8_t> archive, const saveContext& ctx, const savePathDecls& decls,
                                const restoreHooks& hooks, restoreSummary& summary);
// The same with the reserved folders given (unpackSaves uses reservedDirs()).
[[nodiscard]] Error unpackSavesWith(std::span<const uint8_t> archive, const saveContext& ctx,
                                    const savePathDecls& decls, const restoreHooks& hooks,
                                    std::vector<std::string> reserved, restoreSummary& summary);

}  // namespace kiv
