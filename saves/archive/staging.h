// The staging folders of restores: "kiv-saves-<process id>-*" in the
// system's temporary folder, where earlier versions kept the downloaded
// members' data while a restore planned and wrote (a restore now keeps it
// in memory and in the archive). The folder is flat. Its owner removed it
// on every way out; a killed process left it, and a later sync removes the
// ones whose process no longer runs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv {

// Removes the files in a staging folder and then the folder; what can't be
// removed stays (nothing else can be done about it here).
void removeStagingDir(std::string_view path);

// Removes the staging folders in dir ("" is the system's temporary folder)
// whose process no longer exists; the number removed. Folders of running
// processes, of this one, and names of another shape are left alone.
// Errors: the listing's.
[[nodiscard]] Result<int> removeStaleStagingDirs(std::string_view dir = "");

}  // namespace kiv
