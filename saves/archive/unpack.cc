#include "saves/archive/unpack.h"

#include "base/format.h"
#include "localfs/durable.h"
#include "platform/fs.h"
#include "saves/archive/scan.h"
#include "saves/locations/paths.h"
#include "saves/locations/realdirs.h"
#include "saves/locations/reserved.h"

namespace kiv {

namespace {

// Removes the staging folder and the "m-*" files in it when the restore
// returns, whatever the outcome.
class stageDir {
 public:
  explicit stageDir(std::string path) : path_(std::move(path)) {}
  ~stageDir() {
    if (auto entries = platform::readDir(path_)) {
      for (const auto& e : *entries) platform::removeFile(joinOn(nativeFlavour, path_, e.name)).ignore();
    }
    platform::removeDir(path_).ignore();  // nothing else can be done about a leftover here
  }
  stageDir(const stageDir&) = delete;
  stageDir& operator=(const stageDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The folders are checked by path and then written by path: a restore
// itself never makes a link or puts a file where a folder is needed, but
// another process of the user's that swaps a checked folder for a link in
// between can still redirect one write (the platform layer has no
// folder-handle writes to close that window).
Error writePlanned(const plannedFile& f) {
  auto root = platform::stat(f.root.path);
  if (!root) {
    if (!platform::isNotExist(root.error())) return root.error();
    KIV_TRY(localfs::mkdirAllDurable(f.root.path, 0755));
  }
  std::vector<std::string> folders(f.rel.begin(), f.rel.end() - 1);
  KIV_ASSIGN(std::string dir, ensureRealDirs(f.root.path, folders));
  KIV_ASSIGN(platform::File staged, platform::openFile(f.staged, platform::OpenOptions{}));
  const std::string& last = f.rel.back();
  uint32_t mode = localfs::restoredMode(joinOn(nativeFlavour, dir, last));
  Error err = localfs::writeAtomicMode(dir, last, localfs::fileReader(staged), mode);
  staged.close().ignore();  // read-only: closing can't lose anything
  return err;
}

}  // namespace

Error unpackSavesWith(std::span<const uint8_t> archive, const saveContext& ctx, const savePathDecls& decls,
                      const recordHook& hook, std::vector<std::string> reserved, restoreSummary& summary) {
  summary = restoreSummary{};
  KIV_ASSIGN(std::string dir, platform::makeTempDir("", "kiv-saves-"));
  stageDir stage(std::move(dir));
  KIV_ASSIGN(saveScan scan, scanArchiveWith(archive, ctx, decls, stage.path(), std::move(reserved)));
  summary.unmapped = scan.unmapped;
  summary.skipped = scan.skipped;
  summary.skippedRoots = scan.skippedRoots;
  summary.fp = scan.fp();
  if (hook && !scan.planned.empty()) {
    if (Error err = hook(scan)) return errorf("record the restore in sync state (nothing restored): %w", err);
  }
  // std::map keeps the planned keys in ascending byte order.
  for (const auto& [key, f] : scan.planned) {
    KIV_TRY(writePlanned(f));
    summary.restored++;
  }
  return {};
}

Error unpackSaves(std::span<const uint8_t> archive, const saveContext& ctx, const savePathDecls& decls,
                  const recordHook& hook, restoreSummary& summary) {
  return unpackSavesWith(archive, ctx, decls, hook, reservedDirs(), summary);
}

}  // namespace kiv
