/*
 * Sets local save files aside in a pull's kept folder: by copying those that a forced restore
 * replaces or that changed during the restore, and by moving those that the cloud save lacks. The
 * three routes share one lazily made folder, in which files lie under their archive names, so a
 * pull that sets nothing aside creates no folder. A second folder takes a changed file whose name
 * is already present in the first. Before new copies are made, the caller can clear temporary
 * files out of the app's earlier kept folders.
 */
#include "saves/sync/pull_backup.h"

#include <limits>
#include <vector>

#include "base/format.h"
#include "localfs/durable.h"
#include "localfs/exact_move.h"
#include "localfs/kept.h"
#include "localfs/locks.h"
#include "platform/fs.h"
#include "saves/archive/fingerprint.h"
#include "saves/locations/paths.h"
#include "saves/locations/pattern.h"

namespace kiv {

namespace {

// Any size: the copy is of whatever the player has, not of a save archive.
constexpr int64_t kAnySize = std::numeric_limits<int64_t>::max() / 2;

struct replaced {
  std::string path;               // the local file the restore will replace
  std::vector<std::string> name;  // its archive name in parts: root id, then rel
};

// For root id "R" and rel {"a", "b.sav"} the name is {"R", "a", "b.sav"}. The id is there even
// with an empty rel, so the name always has the last part that keepCopyIn needs.
replaced replacedBy(std::string path, const plannedFile& f) {
  replaced r{std::move(path), {f.root.id}};
  r.name.insert(r.name.end(), f.rel.begin(), f.rel.end());
  return r;
}

// The destinations that hold other bytes than their member.
Result<std::vector<replaced>> differing(const saveScan& plan) {
  std::vector<replaced> out;
  for (const auto& [key, f] : plan.planned) {
    std::string path = appendParts(nativeFlavour, f.root.path, f.rel);
    auto info = platform::lstat(path);
    if (!info) {
      // Nothing exists at this destination, so the restore replaces nothing and no copy is needed.
      if (platform::isNotExist(info.error())) continue;
      return fail(info.error());
    }
    if (!info->isRegular()) continue;
    KIV_ASSIGN(hashedFile h, hashSaveFile(path, kAnySize));
    // Equal content needs no copy, even if the file's times differ from the member's.
    if (h.sha == f.sha) continue;
    out.push_back(replacedBy(std::move(path), f));
  }
  return out;
}

}  // namespace

// Needs a name of at least one part: the last is the file name, the ones before it become folders.
// The stamp returned is the one read when the source was opened, not one taken after the copy.
Result<platform::stamp> keepCopyIn(std::string_view folder, std::string_view path,
                                   const std::vector<std::string>& name) {
  std::vector<std::string> parents(name.begin(), name.end() - 1);
  std::string dir = appendParts(nativeFlavour, folder, parents);
  KIV_TRY(localfs::mkdirAllDurable(dir, 0700));
  KIV_ASSIGN(openedSaveFile src, openSaveFile(path));
  Error err = localfs::writeAtomicMode(dir, name.back(), localfs::fileReader(src.file), src.info.perm);
  src.file.close().ignore();  // read-only: closing can't lose anything
  if (err) return fail(err);
  return src.info.st;
}

namespace {

// Best effort: a folder that can't be read is skipped, and a file that can't be removed stays.
void removeTempsBelow(const std::string& folder) {
  Result<std::vector<platform::DirEntry>> entries = platform::readDir(folder);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    std::string path = joinOn(nativeFlavour, folder, e.name);
    if (e.type == platform::FileType::directory) {
      removeTempsBelow(path);
    } else if (e.type == platform::FileType::regular && localfs::madeByCreateTemp(e.name)) {
      platform::removeFile(path).ignore();
    }
  }
}

}  // namespace

// Looks in <root>/<"_pull" folder>/<slug folder> and compares slugs by their app key. Folders of
// other apps are left alone, because the lock the caller holds covers this app only and another
// app's pull may still be writing there.
void removeKeptTemps(const std::vector<std::string>& roots, std::string_view slug) {
  const std::string key = localfs::appKey(slug);
  for (const std::string& root : roots) {
    Result<std::vector<platform::DirEntry>> pulls = platform::readDir(root);
    if (!pulls) continue;
    for (const platform::DirEntry& p : *pulls) {
      std::optional<localfs::keptName> kept = localfs::parseKeptName(p.name);
      if (p.type != platform::FileType::directory || !kept || kept->prefix != "_pull") continue;
      std::string folder = joinOn(nativeFlavour, root, p.name);
      Result<std::vector<platform::DirEntry>> slugs = platform::readDir(folder);
      if (!slugs) continue;
      for (const platform::DirEntry& s : *slugs) {
        if (s.type == platform::FileType::directory && localfs::appKey(s.name) == key) {
          removeTempsBelow(joinOn(nativeFlavour, folder, s.name));
        }
      }
    }
  }
}

Result<std::string> pullBackupFolder::path(localfs::keptBy why) {
  if (folder_.empty()) {
    KIV_ASSIGN(std::string root, root_());
    KIV_ASSIGN(folder_, localfs::newKeptFolder(root, "_pull", slug_, now_));
  }
  // A reason is remembered only after it was noted successfully, so a failed note is tried again
  // on the next call, in the same folder.
  if (!noted_.contains(why)) {
    KIV_TRY(localfs::noteKept(folder_, why));
    noted_.insert(why);
  }
  return folder_;
}

Result<int> keepReplacedFiles(pullBackupFolder& folder, const saveScan& plan) {
  // All comparing is done before the folder is requested, so a plan that replaces nothing leaves
  // no empty folder behind.
  KIV_ASSIGN(std::vector<replaced> files, differing(plan));
  if (files.empty()) return 0;
  KIV_ASSIGN(std::string dir, folder.path(localfs::keptBy::forcedPull));
  int count = 0;
  for (const replaced& r : files) {
    if (auto copied = keepCopyIn(dir, r.path, r.name); !copied) {
      // The first failure ends the run; copies already made stay in the folder.
      return fail(errorf("keep a copy of %s: %w", r.path, copied.error()));
    }
    count++;
  }
  return count;
}

// Only the call that creates this folder notes its reason; later calls get the same folder back.
Result<std::string> pullBackupFolder::second(localfs::keptBy why) {
  if (second_.empty()) {
    KIV_ASSIGN(std::string root, root_());
    KIV_ASSIGN(second_, localfs::newKeptFolder(root, "_pull", slug_, now_));
    KIV_TRY(localfs::noteKept(second_, why));
  }
  return second_;
}

Result<std::string> keepChangedFile(pullBackupFolder& folder, const plannedFile& f, std::string_view path) {
  KIV_ASSIGN(std::string dir, folder.path(localfs::keptBy::gameWrite));
  replaced r = replacedBy(std::string(path), f);
  // A forced pull may already have copied this file before the restore, and the game then wrote it
  // again. Both contents matter, so the newer one goes to the second folder instead of over the
  // first copy.
  auto there = platform::lstat(appendParts(nativeFlavour, dir, r.name));
  if (there) {
    KIV_ASSIGN(dir, folder.second(localfs::keptBy::gameWrite));
  } else if (!platform::isNotExist(there.error())) {
    return fail(errorf("keep a copy of %s: %w", r.path, there.error()));
  }
  if (auto copied = keepCopyIn(dir, r.path, r.name); !copied) {
    return fail(errorf("keep a copy of %s: %w", r.path, copied.error()));
  }
  return dir;
}

Result<int> moveIntoBackup(pullBackupFolder& folder, const std::vector<saveFile>& files) {
  int count = 0;
  for (const saveFile& f : files) {
    // Asked for inside the loop so that an empty list creates no folder; after the first file the
    // call just returns the same path.
    KIV_ASSIGN(std::string top, folder.path(localfs::keptBy::pull));
    std::vector<std::string> name = slashParts(f.name);
    std::vector<std::string> parents(name.begin(), name.end() - 1);
    std::string dir = appendParts(nativeFlavour, top, parents);
    Error err = localfs::mkdirAllDurable(dir, 0700);
    if (!err) {
      err = localfs::moveFile(f.path, joinOn(nativeFlavour, dir, name.back()),
                              [&] { return localfs::syncDir(dir); });
    }
    if (err) return fail(errorf("move %s into %s: %w", f.path, top, err));
    count++;
  }
  return count;
}

}  // namespace kiv
