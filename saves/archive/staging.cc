#include "saves/archive/staging.h"

#include <charconv>
#include <cstdint>

#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "saves/locations/paths.h"

namespace kiv {

namespace {

constexpr std::string_view kStagingPrefix = "kiv-saves-";

// The process id in a staging folder's name, or 0 for another name.
int64_t ownerOf(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return 0;
  name.remove_prefix(kStagingPrefix.size());
  size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return 0;
  return pid;
}

}  // namespace

Result<std::string> makeStagingDir() {
  return platform::makeTempDir("", std::string(kStagingPrefix) + std::to_string(platform::currentProcessID()) + "-");
}

void removeStagingDir(std::string_view path) {
  if (auto entries = platform::readDir(path)) {
    for (const auto& e : *entries) platform::removeFile(joinOn(nativeFlavour, path, e.name)).ignore();
  }
  platform::removeDir(path).ignore();
}

Result<int> removeStaleStagingDirs(std::string_view dir) {
  std::string parent = dir.empty() ? platform::tempDir() : std::string(dir);
  KIV_ASSIGN(std::vector<platform::DirEntry> entries, platform::readDir(parent));
  const int64_t self = platform::currentProcessID();
  int removed = 0;
  for (const platform::DirEntry& e : entries) {
    if (e.type != platform::FileType::directory) continue;
    int64_t pid = ownerOf(e.name);
    // A process of another PID namespace that shares this temporary folder
    // looks gone from here; its restore then fails on its missing folder
    // rather than write anything wrong.
    if (pid == 0 || pid == self || platform::processExists(pid)) continue;
    std::string path = joinOn(nativeFlavour, parent, e.name);
    removeStagingDir(path);
    if (!platform::lstat(path)) removed++;
  }
  return removed;
}

}  // namespace kiv
