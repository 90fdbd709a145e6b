// Restore planning: a downloaded cloud save is read member by member before
// anything is written. Each regular member gets a destination under the
// app's current declarations, is tested against the reserved folders and
// the Windows name rules, hashed and (for a real restore) staged. The plan says
// what will be written and what can't be placed.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "saves/archive/gzip.h"
#include "saves/locations/context.h"
#include "saves/locations/declarations.h"

namespace kiv {

inline constexpr int64_t maxMemberBytes = 268435456;
inline constexpr int64_t maxRestoreNameBytes = 16777216;

struct plannedFile {
  saveRoot root;
  std::vector<std::string> rel;  // parts below the root, spelled as they will be created
  std::string sha;               // of the member's data, lowercase hexadecimal
  std::string name;              // the member's name in the archive
  int64_t size = 0;              // of the member's data
  int64_t stagedAt = 0;          // where the member's data starts in the staging
  // Where it starts in the decompressed archive, when the restore reads it
  // from the archive again rather than from the staging; else -1.
  int64_t archivedAt = -1;
};

struct saveScan {
  // Where the planned members' data waits: each at its stagedAt in
  // stageBytes while the members so far fit in stageInMemory bytes; the
  // members after that are read again from the archive, each from its
  // archivedAt on, with the places that archiveIndex notes. Empty when
  // nothing was staged.
  static constexpr size_t stageInMemory = size_t{64} << 20;
  std::vector<uint8_t> stageBytes;
  GunzipIndex archiveIndex;
  // By the archive name of the destination (the member name when it has none).
  std::map<std::string, plannedFile> planned;
  // Members that can't be placed here, in the order they were found to be so.
  std::vector<std::string> unmapped;
  // Members under roots the app declares but this machine lacks.
  int64_t skipped = 0;
  std::vector<std::string> skippedRoots;  // "{INSTALL_DIR}", ..., sorted, each once
  // Members that land on a planned file with the same content; not written.
  std::vector<plannedFile> dups;

  // The content fingerprint of the plan: (planned key, sha) pairs.
  std::string fp() const;
};

// Scans the archive against ctx and the app's declarations. Without stage
// it only hashes and writes nothing; with it, each planned member's data
// is also staged in memory, one member after the other, as long as it
// fits, and the places to read the rest again from are noted: the archive
// must then stay as it is for as long as the plan is used.
[[nodiscard]] Result<saveScan> scanArchive(std::span<const uint8_t> archive, const saveContext& ctx,
                                           const savePathDecls& decls, bool stage);
// The same with the reserved folders given (scanArchive uses reservedDirs()).
[[nodiscard]] Result<saveScan> scanArchiveWith(std::span<const uint8_t> archive, const saveContext& ctx,
                                               const savePathDecls& decls, bool stage,
                                               std::vector<std::string> reserved);

// Windows: a planned file whose path, folded, is a folder of another.
[[nodiscard]] Error foldedPlanClash(const saveContext& ctx, const saveScan& scan);
// Windows: every new folder spelled one way (that of the member first by
// name), every existing one as on disk; re-keys the plan and drops dups.
void unifyNewDirSpelling(const saveContext& ctx, saveScan& scan);

}  // namespace kiv
