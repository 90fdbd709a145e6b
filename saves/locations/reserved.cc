#include "saves/locations/reserved.h"

#include "cmd/kiv/creds.h"
#include "localfs/desktop.h"
#include "localfs/durable.h"
#include "localfs/locks.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "saves/locations/context.h"
#include "saves/locations/folder_finders.h"

namespace kiv {
namespace {

void addCandidate(std::vector<std::string>& out, std::string_view path) {
  if (path.empty() || !isAbsOn(nativeFlavour, path)) return;
  std::string cleaned = cleanOn(nativeFlavour, path);
  out.push_back(cleaned);
  auto real = platform::realPath(cleaned);
  if (real && *real != cleaned) out.push_back(*real);
}

}  // namespace

std::vector<std::string> reservedDirs() {
  std::vector<std::string> out;
  if (auto lock = localfs::saveLockDir()) {
    addCandidate(out, *lock);
    addCandidate(out, localfs::saveBackupsDirOf(*lock));
  }
  if (auto state = saveStateRoot()) addCandidate(out, *state);
  if (auto creds = credsPath()) addCandidate(out, *creds);
  if (auto config = platform::userConfigDir()) addCandidate(out, localfs::desktopCredentialsPathIn(*config));
  std::string local = dataLocalDirOn(nativeOSKey);
  if (!local.empty()) {
    addCandidate(out, localfs::desktopSessionsDirIn(local));
    addCandidate(out, localfs::desktopSavesyncDirIn(local));
    addCandidate(out, localfs::desktopSavedeclsDirIn(local));
  }
  return out;
}

bool inReserved(std::string_view path, const std::vector<std::string>& reserved, pathFlavour f) {
  splitPath p = pathParts(path, f);
  if (!p.parts.empty() && localfs::isTempName(p.parts.back())) return true;
  for (const auto& dir : reserved) {
    if (stripPrefixCI(path, dir, true, f)) return true;
  }
  return false;
}

}  // namespace kiv
