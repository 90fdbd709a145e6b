// The user's folders, as each host defines them.
//
//   folder                Windows                          Linux
//   user configuration    %APPDATA%                        $XDG_CONFIG_HOME (absolute) or $HOME/.config
//   user cache            %LOCALAPPDATA%                   $XDG_CACHE_HOME (absolute) or $HOME/.cache
//   user state            (none: "")                       $XDG_STATE_HOME (absolute) or $HOME/.local/state
//   home                  %USERPROFILE%                    $HOME
//   known folders         SHGetKnownFolderPath             (none: an error)
#pragma once

#include <string>

#include "base/error.h"

namespace kiv::platform {

// Errors: "%AppData% is not defined" (Windows), "neither $XDG_CONFIG_HOME
// nor $HOME are defined" (Linux).
Result<std::string> userConfigDir();
// Errors: "%LocalAppData% is not defined", "neither $XDG_CACHE_HOME nor
// $HOME are defined".
Result<std::string> userCacheDir();
// Where data that must outlive a cache clean goes (Linux); "" on Windows,
// where such data lives beside the program's other local data. Errors:
// "neither $XDG_STATE_HOME nor $HOME are defined".
Result<std::string> userStateDir();
// Errors: "%userprofile% is not defined", "$HOME is not defined".
Result<std::string> homeDir();
// The system's temporary folder ($TMPDIR or /tmp; GetTempPathW).
std::string tempDir();

enum class KnownFolder { documents, localAppData };
// The shell's known folder (Windows only); elsewhere an error.
Result<std::string> knownFolder(KnownFolder which);

}  // namespace kiv::platform
