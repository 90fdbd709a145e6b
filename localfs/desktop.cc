/*
 * Builds the paths of the desktop application's files and tests for its marker. The In functions
 * only join names onto a given folder; their twins first find that folder on this host and then
 * call them. State paths go through underLocalData, localAppDataDir and dataLocalDirOn, while the
 * two credential paths start from the user configuration folder. Nothing is cached, so a changed
 * environment shows in the next call.
 */
#include "localfs/desktop.h"

#include "base/config.h"
#include "base/path.h"
#include "localfs/locks.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "platform/fs.h"

namespace kiv::localfs {
namespace {

const Error errNoLocalAppData = newError("the local application data folder can't be determined");

// Joins parts below the desktop application's state folder.
std::string stateJoin(std::string_view localData, std::string_view sub) {
  // An empty sub stands for the state folder itself, so "/data" gives "/data/kiv" and with "apps"
  // gives "/data/kiv/apps".
  return sub.empty() ? nativepath::join(localData, "kiv") : nativepath::join({localData, "kiv", sub});
}

// pathIn is one of the In functions below; it is not called when the folder lookup fails, and that
// error is returned as it is.
template <class F>
Result<std::string> underLocalData(F pathIn) {
  KIV_ASSIGN(std::string dir, localAppDataDir());
  return pathIn(dir);
}

}  // namespace

std::function<Result<std::string>()> localAppDataLookup = localAppDataKnown;

Result<std::string> localAppDataKnown() { return platform::knownFolder(platform::KnownFolder::localAppData); }

std::string dataLocalDirOn(std::string_view osKey) {
  if (osKey == "windows") {
    // The lookup's own error is dropped here; localAppDataDir turns the empty string into
    // errNoLocalAppData.
    auto dir = localAppDataLookup();
    return dir ? *dir : std::string();
  }
  std::string xdg = platform::getEnv("XDG_DATA_HOME");
  // A relative value would depend on the current folder, so it counts as unset: "rel" with home
  // "/home/p" gives "/home/p/.local/share".
  if (!xdg.empty() && nativepath::isAbs(xdg)) return xdg;
  auto home = platform::homeDir();
  if (!home || home->empty()) return "";
  return nativepath::join({*home, ".local", "share"});
}

Result<std::string> localAppDataDir() {
  std::string dir = dataLocalDirOn(nativeOSKey);
  if (dir.empty()) return fail(errNoLocalAppData);
  return dir;
}

std::string desktopMarkerPathIn(std::string_view lockDir, std::string_view slug) {
  return nativepath::join(lockDir, desktopMarkerName(slug));
}

Result<bool> desktopMarkerExistsIn(std::string_view lockDir, std::string_view slug) {
  // lstat makes a dangling link count as a marker.
  auto fi = platform::lstat(desktopMarkerPathIn(lockDir, slug));
  if (fi) return true;
  if (platform::isNotExist(fi.error())) return false;
  // Passed on rather than reported as false, so that a caller can't take a failed look for an
  // absent marker.
  return fail(fi.error());
}

std::string desktopStateDirIn(std::string_view localData) { return stateJoin(localData, ""); }
std::string desktopSessionsDirIn(std::string_view localData) { return stateJoin(localData, "sessions"); }
std::string desktopSavesyncDirIn(std::string_view localData) { return stateJoin(localData, "savesync"); }
std::string desktopAppsDirIn(std::string_view localData) { return stateJoin(localData, "apps"); }
std::string desktopSavedeclsDirIn(std::string_view localData) { return stateJoin(localData, "savedecls"); }

std::string desktopCredentialsPathIn(std::string_view configDir) {
  // The folder is "kivdesk" here but "kiv" for this program's own sign-in, which keeps the two
  // files of the same name apart.
  return nativepath::join({configDir, "kivdesk", "credentials.json"});
}

Result<std::string> desktopSessionsDir() { return underLocalData(desktopSessionsDirIn); }
Result<std::string> desktopStateDir() { return underLocalData(desktopStateDirIn); }
Result<std::string> desktopSavesyncDir() { return underLocalData(desktopSavesyncDirIn); }
Result<std::string> desktopAppsDir() { return underLocalData(desktopAppsDirIn); }
Result<std::string> desktopSavedeclsDir() { return underLocalData(desktopSavedeclsDirIn); }

std::string cliCredentialsPathIn(std::string_view configDir) {
  return nativepath::join({configDir, "kiv", "credentials.json"});
}

Result<std::string> cliCredentialsPath() {
  KIV_ASSIGN(std::string dir, platform::userConfigDir());
  return cliCredentialsPathIn(dir);
}

Result<std::string> desktopCredentialsPath() {
  KIV_ASSIGN(std::string dir, platform::userConfigDir());
  return desktopCredentialsPathIn(dir);
}

}  // namespace kiv::localfs
