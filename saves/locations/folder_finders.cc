#include "saves/locations/folder_finders.h"

#include "base/format.h"
#include "localfs/desktop.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "saves/locations/context.h"
#include "saves/locations/paths.h"

namespace kiv {
namespace {

Result<std::string> desktopSessionsDirDefault() {
  std::string local = dataLocalDirOn(nativeOSKey);
  if (local.empty()) return fail(newError("the local application data folder can't be determined"));
  return localfs::desktopSessionsDirIn(local);
}

Result<syncStateFolders> syncStateDirsDefault() {
  auto cli = saveStateRoot();
  if (!cli) return fail(errorf("the kiv CLI's sync state folder can't be determined: %w", cli.error()));
  std::string local = dataLocalDirOn(nativeOSKey);
  if (local.empty()) {
    return fail(newError(
        "the kiv desktop app's sync state folder (the local application data folder) can't be determined"));
  }
  return syncStateFolders{*cli, localfs::desktopStateDirIn(local)};
}

}  // namespace

std::function<Result<std::string>()> localAppDataLookup = localAppDataKnown;
std::function<Result<std::string>()> desktopSessionsDir = desktopSessionsDirDefault;
std::function<Result<syncStateFolders>()> syncStateDirs = syncStateDirsDefault;

std::string documentsDir() {
  auto dir = platform::knownFolder(platform::KnownFolder::documents);
  return dir ? *dir : std::string();
}

Result<std::string> localAppDataKnown() { return platform::knownFolder(platform::KnownFolder::localAppData); }

std::string dataLocalDirOn(std::string_view osKey) {
  if (osKey == "windows") {
    auto dir = localAppDataLookup();
    return dir ? *dir : std::string();
  }
  std::string xdg = platform::getEnv("XDG_DATA_HOME");
  if (!xdg.empty() && isAbsOn(nativeFlavour, xdg)) return xdg;
  auto home = platform::homeDir();
  if (!home || home->empty()) return "";
  return joinOn(nativeFlavour, joinOn(nativeFlavour, *home, ".local"), "share");
}

Result<std::string> saveStateRoot() {
  KIV_ASSIGN(std::string config, platform::userConfigDir());
  return joinOn(nativeFlavour, joinOn(nativeFlavour, config, "kiv"), "saves-state");
}

}  // namespace kiv
