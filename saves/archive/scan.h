// Restore planning: a downloaded cloud save is read member by member before
// anything is written. Each regular member gets a destination under the
// app's current declarations, is tested against the reserved folders and
// the Windows name rules, hashed and (for a real restore) staged to a
// temporary file. The plan says what will be written and what can't be
// placed.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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
};

struct saveScan {
  // Where the planned members' data was staged, each at its stagedAt: in
  // stageBytes while it all fits in stageInMemory bytes, else in the file
  // stageFile. Both are empty when nothing was staged.
  static constexpr size_t stageInMemory = size_t{64} << 20;
  std::vector<uint8_t> stageBytes;
  std::string stageFile;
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

// Scans the archive against ctx and the app's declarations. An empty
// staging folder means: hash only, write nothing; otherwise each planned
// member's data is also staged, one member after the other: in memory, or
// in one new "m-*" file in the staging folder once it outgrows that (left
// behind, for the caller to remove with the folder).
[[nodiscard]] Result<saveScan> scanArchive(std::span<const uint8_t> archive, const saveContext& ctx,
                                           const savePathDecls& decls, std::string_view staging);
// The same with the reserved folders given (scanArchive uses reservedDirs()).
[[nodiscard]] Result<saveScan> scanArchiveWith(std::span<const uint8_t> archive, const saveContext& ctx,
                                               const savePathDecls& decls, std::string_view staging,
                                               std::vector<std::string> reserved);

// Windows: a planned file whose path, folded, is a folder of another.
[[nodiscard]] Error foldedPlanClash(const saveContext& ctx, const saveScan& scan);
// Windows: every new folder spelled one way (that of the member first by
// name), every existing one as on disk; re-keys the plan and drops dups.
void unifyNewDirSpelling(const saveContext& ctx, saveScan& scan);

}  // namespace kiv
