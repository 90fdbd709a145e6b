// Where an archive member goes on this machine. A member name is the
// archive name of a save file (APPDATA/MyGame/save1.sav), an absolute path,
// or an older name under "HOME/"; only destinations that the app's current
// declarations cover are ever returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "saves/locations/context.h"
#include "saves/locations/pattern.h"

namespace kiv {

// A root id and the sub-path the root usually has below the home folder.
struct legacyHomeRoot {
  std::string_view id;
  std::string_view subPath;
};
inline constexpr legacyHomeRoot legacyHomeRoots[] = {
    {"APPDATA", "AppData/Roaming"},   {"LOCALAPPDATA", "AppData/Local"},
    {"DOCUMENTS", "Documents"},       {"SAVED_GAMES", "Saved Games"},
    {"XDG_CONFIG_HOME", ".config"},   {"XDG_DATA_HOME", ".local/share"},
};

struct memberPlace {
  saveRoot root;
  std::string restText;           // the name after the root id, as written
  std::vector<std::string> rest;  // its parts
};

// The raw placement of a member name, before the declarations count.
// nullopt when the name has no root here. Errors: "save archive member %q
// tries to leave its folder" (a NUL or a ".." piece) and "save archive
// member %q has an invalid path".
[[nodiscard]] Result<std::optional<memberPlace>> memberDest(const saveContext& ctx, std::string_view name);

// One candidate destination.
struct hit {
  saveRoot root;
  std::vector<std::string> rel;  // parts below the root
  std::string dest;              // the full destination path
};

// The destination a restore uses: covered by at least one pattern, else
// nullopt. With paired patterns (pairing.h), a name in the Windows form of
// a pattern goes below that pattern's base first. Errors as memberDest.
[[nodiscard]] Result<std::optional<hit>> restoreDest(const saveContext& ctx, const std::vector<savePattern>& patterns,
                                                     std::string_view name);

}  // namespace kiv
