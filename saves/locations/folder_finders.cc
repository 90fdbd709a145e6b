/*
 * Asks the platform and localfs for the folders and joins names onto the answers as text. The two
 * function values are replaceable entry points, and the default for syncStateDirs gets its first
 * folder from saveStateRoot.
 */
#include "saves/locations/folder_finders.h"

#include "base/format.h"
#include "localfs/desktop.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "saves/locations/context.h"
#include "saves/locations/paths.h"

namespace kiv {
namespace {

Result<syncStateFolders> syncStateDirsDefault() {
  auto cli = saveStateRoot();
  // The first lookup that fails ends the call, so a returned pair has both folders.
  if (!cli) return fail(errorf("the kiv CLI's sync state folder can't be determined: %w", cli.error()));
  auto desktop = localfs::desktopStateDir();
  if (!desktop) {
    return fail(newError(
        "the kiv desktop app's sync state folder (the local application data folder) can't be determined"));
  }
  return syncStateFolders{*cli, *desktop};
}

}  // namespace

std::function<Result<std::string>()> desktopSessionsDir = localfs::desktopSessionsDir;
std::function<Result<syncStateFolders>()> syncStateDirs = syncStateDirsDefault;

std::string documentsDir() {
  auto dir = platform::knownFolder(platform::KnownFolder::documents);
  // The lookup's error is dropped here; a caller sees only the empty string.
  return dir ? *dir : std::string();
}

Result<std::string> saveStateRoot() {
  KIV_ASSIGN(std::string config, platform::userConfigDir());
  return joinOn(nativeFlavour, joinOn(nativeFlavour, config, "kiv"), "saves-state");
}

}  // namespace kiv
