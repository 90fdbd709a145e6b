// The staging folders of restores: "kiv-saves-<process id>-*" in the
// system's temporary folder, holding downloaded members' data that a
// restore can't keep in memory nor read again from the archive cheaply
// (see unpack.cc). The folder is flat. Its owner removes it on every way
// out; a killed process leaves it, and a later sync removes the ones whose
// process no longer runs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv {

// Creates a new staging folder of this process (permissions 0700).
[[nodiscard]] Result<std::string> makeStagingDir();

// Removes the files in a staging folder and then the folder; what can't be
// removed stays (nothing else can be done about it here).
void removeStagingDir(std::string_view path);

// Removes the staging folders in dir ("" is the system's temporary folder)
// whose process no longer exists; the number removed. Folders of running
// processes, of this one, and names of another shape are left alone.
// Errors: the listing's.
[[nodiscard]] Result<int> removeStaleStagingDirs(std::string_view dir = "");

}  // namespace kiv
