// Collecting an app's local save files: every pattern walked over one
// shared listing cache, each file named as in the cloud save archive.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "saves/locations/context.h"
#include "saves/locations/declarations.h"

namespace kiv {

inline constexpr size_t maxSaveFiles = 20000;        // distinct save files of one app
inline constexpr size_t maxArchiveNameBytes = 1024;  // bytes of one archive name

struct saveFile {
  std::string path;  // on disk, through the root's resolved folder
  std::string name;  // archive name, e.g. APPDATA/MyGame/save1.sav
  friend bool operator==(const saveFile&, const saveFile&) = default;
};

// The save files that the app's declarations for ctx.osKey cover, sorted
// by name in byte order. The first pattern (and the first path) to produce
// a name wins; files in reserved folders and ".kiv-*.tmp" files are left
// out. Errors from savePatterns and the walk are returned unchanged, and:
//   "<logical path> has no archive name"
//   "save file name longer than 1024 bytes: <name>"
//   "more than 20000 save files"
// Nothing is returned with an error.
[[nodiscard]] Result<std::vector<saveFile>> collectFiles(const savePathDecls& decls, const saveContext& ctx);

// The same with the reserved folder list given (collectFiles passes
// reservedDirs()).
[[nodiscard]] Result<std::vector<saveFile>> collectFilesWith(const savePathDecls& decls, const saveContext& ctx,
                                                             std::vector<std::string> reserved);

}  // namespace kiv
