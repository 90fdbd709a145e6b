// What a forced pull keeps before it overwrites local progress: a copy of
// every local save file that the restore replaces with other bytes, under
// the save-backups folder in "_pull-<UTC time>/<slug>/", each under its
// archive name (for example APPDATA/MyGame/save1.sav), with the note that a
// forced pull kept them (localfs/kept.h). The copies are durable before the
// first save file changes, and kiv never deletes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/fs.h"
#include "saves/archive/scan.h"

namespace kiv {

struct keptCopies {
  std::string folder;  // backupsRoot/_pull-<time>[-n]/<slug>; empty when nothing was kept
  int count = 0;
};

// Copies the destinations of plan that are regular files whose bytes
// differ from their member's. Missing destinations and ones that aren't
// regular files (the restore replaces a link, it doesn't follow it) need no
// copy. The folder is new: when "<slug>" exists already under
// "_pull-<time>" (two pulls in one second), "_pull-<time>-2" is used, and
// so on. Nothing is created when no file needs a copy.
[[nodiscard]] Result<keptCopies> keepReplacedFiles(std::string_view backupsRoot, std::string_view slug,
                                                   const saveScan& plan, const Time& now);

// Keeps a copy of the regular file at path, f's destination, which changed
// while the pull restored the save (a game wrote it after the plan was
// made), under f's archive name in folder. An empty folder is made first,
// as keepReplacedFiles makes its own; a later copy of the same pull goes
// into the same folder. The copy is durable when this returns.
[[nodiscard]] Error keepChangedFile(std::string& folder, std::string_view backupsRoot, std::string_view slug,
                                    const Time& now, const plannedFile& f, std::string_view path);

// Copies the regular file at path into folder under name (its parts, the
// file's name last), whole and durably, with the file's permission bits;
// the file's stamp when it was opened for the copy.
[[nodiscard]] Result<platform::stamp> keepCopyIn(std::string_view folder, std::string_view path,
                                                 const std::vector<std::string>& name);

}  // namespace kiv
