// The desktop application's files that this program tests, locks, deletes
// or keeps away from (it never reads or writes their content). The desktop
// application is a separate program; these are only its paths.
//
// "Local application data" is the Windows known folder LocalAppData on
// Windows, and $XDG_DATA_HOME (when absolute) or $HOME/.local/share on
// Linux. Each path has an In twin that takes the folder it lies in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::localfs {

// The Windows known folder Local Application Data of the current user
// (elsewhere an error).
Result<std::string> localAppDataKnown();
// The lookup dataLocalDirOn("windows") uses; initialised to
// localAppDataKnown and never reassigned by the program (tests may).
extern std::function<Result<std::string>()> localAppDataLookup;

// Local application data for an OS key: on "windows" the known folder
// (through localAppDataLookup), on any other key $XDG_DATA_HOME when it is
// absolute, else $HOME/.local/share. "" when it can't be determined.
std::string dataLocalDirOn(std::string_view osKey);

// dataLocalDirOn(nativeOSKey): local application data of this host.
// Errors: "the local application data folder can't be determined".
Result<std::string> localAppDataDir();

// In the lock folder: slug + ".desktop", whose presence means that the
// desktop application manages the app's saves (slug lower-cased).
std::string desktopMarkerPathIn(std::string_view lockDir, std::string_view slug);
// Whether the marker entry exists (looked at without following a link).
// Errors: a lookup failure other than "does not exist".
Result<bool> desktopMarkerExistsIn(std::string_view lockDir, std::string_view slug);

// localData/kiv: the desktop application's state folder.
std::string desktopStateDirIn(std::string_view localData);
// localData/kiv/sessions: "*.json" of running sessions, "*.lock" locks.
std::string desktopSessionsDirIn(std::string_view localData);
// localData/kiv/savesync: one folder per app with slug + ".json".
std::string desktopSavesyncDirIn(std::string_view localData);
// localData/kiv/apps: per app folders holding kDesktopAppSavesyncName.
std::string desktopAppsDirIn(std::string_view localData);
inline constexpr std::string_view kDesktopAppSavesyncName = "savesync.json";
// localData/kiv/savedecls: the desktop application's save declarations.
std::string desktopSavedeclsDirIn(std::string_view localData);
// configDir/kiv/credentials.json: this program's own sign-in (the
// credential store keeps it; the save walk keeps away from it).
std::string cliCredentialsPathIn(std::string_view configDir);
// configDir/kivdesk/credentials.json: the desktop application's sign-in.
std::string desktopCredentialsPathIn(std::string_view configDir);

// The same, found from this host's folders; errors as localAppDataDir, or
// the platform's for the user configuration folder.
Result<std::string> desktopSessionsDir();
Result<std::string> desktopStateDir();
Result<std::string> desktopSavesyncDir();
Result<std::string> desktopAppsDir();
Result<std::string> desktopSavedeclsDir();
Result<std::string> desktopCredentialsPath();
Result<std::string> cliCredentialsPath();

}  // namespace kiv::localfs
