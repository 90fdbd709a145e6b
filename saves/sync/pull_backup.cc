#include "saves/sync/pull_backup.h"

#include <limits>
#include <vector>

#include "base/format.h"
#include "localfs/durable.h"
#include "localfs/kept.h"
#include "platform/fs.h"
#include "saves/archive/fingerprint.h"
#include "saves/locations/paths.h"

namespace kiv {

namespace {

// Any size: the copy is of whatever the player has, not of a save archive.
constexpr int64_t kAnySize = std::numeric_limits<int64_t>::max() / 2;

struct replaced {
  std::string path;               // the local file the restore will replace
  std::vector<std::string> name;  // its archive name in parts: root id, then rel
};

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
      if (platform::isNotExist(info.error())) continue;
      return fail(info.error());
    }
    if (!info->isRegular()) continue;
    KIV_ASSIGN(hashedFile h, hashSaveFile(path, kAnySize));
    if (h.sha == f.sha) continue;
    out.push_back(replacedBy(std::move(path), f));
  }
  return out;
}

}  // namespace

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

Result<keptCopies> keepReplacedFiles(std::string_view backupsRoot, std::string_view slug, const saveScan& plan,
                                     const Time& now) {
  KIV_ASSIGN(std::vector<replaced> files, differing(plan));
  keptCopies kept;
  if (files.empty()) return kept;
  KIV_ASSIGN(kept.folder, localfs::newKeptFolder(backupsRoot, "_pull", slug, now));
  KIV_TRY(localfs::noteKept(kept.folder, localfs::keptBy::forcedPull));
  for (const replaced& r : files) {
    if (auto copied = keepCopyIn(kept.folder, r.path, r.name); !copied) {
      return fail(errorf("keep a copy of %s: %w", r.path, copied.error()));
    }
    kept.count++;
  }
  return kept;
}

Error keepChangedFile(std::string& folder, std::string_view backupsRoot, std::string_view slug, const Time& now,
                      const plannedFile& f, std::string_view path) {
  if (folder.empty()) {
    auto made = localfs::newKeptFolder(backupsRoot, "_pull", slug, now);
    if (!made) return made.error();
    folder = std::move(*made);
  }
  KIV_TRY(localfs::noteKept(folder, localfs::keptBy::gameWrite));
  replaced r = replacedBy(std::string(path), f);
  if (auto copied = keepCopyIn(folder, r.path, r.name); !copied) {
    return errorf("keep a copy of %s: %w", r.path, copied.error());
  }
  return {};
}

}  // namespace kiv
