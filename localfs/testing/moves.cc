/*
 * Provides a folder that a rename can't reach from the temporary folder, and a search for leftover
 * temporary files. The OtherVolume constructor tests the volume by renaming a file out of its new
 * folder: only a not-same-device error counts as proof and sets path_, while every other outcome
 * sets why_. The destructor therefore has something to remove only when path_ is set.
 */
#include "localfs/testing/moves.h"

#include "base/config.h"
#include "base/path.h"
#include "localfs/durable.h"
#include "localfs/testing/tempdir.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/host.h"

namespace kiv::localfs::testing {

OtherVolume::OtherVolume() {
  std::string root = kWindows ? "Z:\\dev\\shm" : "/dev/shm";
  if (kWindows && !platform::runningUnderWine()) {
    why_ = "no second volume is known on this Windows";
    return;
  }
  auto dir = platform::makeTempDir(root, "kiv-other-volume-");
  if (!dir) {
    why_ = "no folder on a second volume: " + dir.error().message();
    return;
  }
  // Whether it really is another volume shows in a rename from it.
  std::string probe = nativepath::join(*dir, "probe");
  std::string there = nativepath::join(platform::tempDir(), "kiv-volume-probe-" + nativepath::base(*dir));
  Error err = writeFile(probe, "");
  if (!err) err = platform::rename(probe, there, 0);
  if (!err) {
    platform::removeFile(there).ignore();
    why_ = root + " is on the same volume as the temporary folder";
  } else if (!platform::isNotSameDevice(err)) {
    why_ = "no move to a second volume: " + err.message();
  }
  // why_ doubles as the failure flag. The folder must go here, since the destructor looks only at
  // path_.
  if (!why_.empty()) {
    removeAll(*dir).ignore();
    return;
  }
  platform::removeFile(probe).ignore();
  path_ = *dir;
}

OtherVolume::~OtherVolume() {
  if (!path_.empty()) removeAll(path_).ignore();
}

std::vector<std::string> tempNames(std::string_view folder) {
  std::vector<std::string> out;
  auto entries = platform::readDir(folder);
  if (!entries) return out;
  for (const auto& e : *entries) {
    std::string p = nativepath::join(folder, e.name);
    if (e.type == platform::FileType::directory) {
      // The nested results already start with folder, so they are taken over without another join.
      for (auto& n : tempNames(p)) out.push_back(std::move(n));
    } else if (isTempName(e.name)) {
      out.push_back(p);
    }
  }
  return out;
}

}  // namespace kiv::localfs::testing
