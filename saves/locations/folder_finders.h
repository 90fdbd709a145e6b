// The folders of this program and of its desktop sibling that the save
// machinery must find: local application data, Documents, the sync state
// roots and the desktop sessions folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "localfs/desktop.h"

namespace kiv {

// The known folder Documents of the current user (Windows only; elsewhere
// "").
std::string documentsDir();

// Local application data is defined once, in localfs (desktop.h), beside
// the desktop application's folders that lie in it.
using localfs::dataLocalDirOn;
using localfs::localAppDataKnown;
using localfs::localAppDataLookup;

// The root of this program's sync state files: the user configuration
// folder joined with "kiv" and "saves-state" (not created here). Errors:
// the platform's ("%AppData% is not defined" on Windows).
Result<std::string> saveStateRoot();

// Start-up function values used by the account switch; nothing in the
// program reassigns them (tests may).
//   desktopSessionsDir: local application data joined with "kiv" and
//     "sessions"; error "the local application data folder can't be
//     determined".
//   syncStateDirs: this program's sync state root and the desktop
//     application's state folder (local application data joined with "kiv").
struct syncStateFolders {
  std::string cli;
  std::string desktop;
};
extern std::function<Result<std::string>()> desktopSessionsDir;
extern std::function<Result<syncStateFolders>()> syncStateDirs;

}  // namespace kiv
