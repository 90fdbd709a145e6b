#include "saves/archive/unpack.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/work_pool.h"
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

// Files are written in batches: each batch's folders are made ready one
// file at a time, its temporary files written and flushed side by side on a
// work pool (their flushes overlap in the device), and then renamed over
// their destinations one at a time, in the plan's order, followed by one
// flush of every folder they went into. Every file is therefore the old one
// or the complete new one at any moment, and the batch's renames are
// durable before the next batch starts. A batch is small, so at most that
// many new copies wait beside their destinations.
constexpr size_t kWriteBatch = 64;

// One planned file on its way.
struct pendingWrite {
  const plannedFile* f;
  std::string dir;   // its folder, checked
  uint32_t mode = 0;
  std::string tmp;   // the written temporary file
  Error err;
};

// The folders are checked by path and then written by path: a restore
// itself never makes a link or puts a file where a folder is needed, but
// another process of the user's that swaps a checked folder for a link in
// between can still redirect one write (the platform layer has no
// folder-handle writes to close that window).
Result<pendingWrite> readyFolder(const plannedFile& f) {
  auto root = platform::stat(f.root.path);
  if (!root) {
    if (!platform::isNotExist(root.error())) return fail(root.error());
    KIV_TRY(localfs::mkdirAllDurable(f.root.path, 0755));
  }
  std::vector<std::string> folders(f.rel.begin(), f.rel.end() - 1);
  KIV_ASSIGN(std::string dir, ensureRealDirs(f.root.path, folders));
  uint32_t mode = localfs::restoredMode(joinOn(nativeFlavour, dir, f.rel.back()));
  return pendingWrite{&f, std::move(dir), mode, "", {}};
}

void writeTemp(pendingWrite& w) {
  auto staged = platform::openFile(w.f->staged, platform::OpenOptions{});
  if (!staged) {
    w.err = staged.error();
    return;
  }
  auto tmp = localfs::writeTempMode(w.dir, localfs::fileReader(*staged), w.mode);
  staged->close().ignore();  // read-only: closing can't lose anything
  if (tmp) {
    w.tmp = std::move(*tmp);
  } else {
    w.err = tmp.error();
  }
}

void dropTemps(const std::vector<pendingWrite>& batch, size_t from) {
  for (size_t i = from; i < batch.size(); i++) {
    if (!batch[i].tmp.empty()) platform::removeFile(batch[i].tmp).ignore();
  }
}

// Writes the batch; restored counts the files renamed into place.
Error writeBatch(WorkPool& pool, std::vector<pendingWrite>& batch, int64_t& restored) {
  std::atomic<size_t> written = 0;
  for (pendingWrite& w : batch) {
    pool.submit([&w, &written] {
      writeTemp(w);
      written++;
    });
  }
  pool.waitUntil([&] { return written == batch.size(); });
  for (const pendingWrite& w : batch) {
    if (w.err) {
      dropTemps(batch, 0);
      return w.err;
    }
  }
  std::set<std::string> folders;
  for (size_t i = 0; i < batch.size(); i++) {
    const pendingWrite& w = batch[i];
    if (Error err = localfs::renameReplacing(w.tmp, joinOn(nativeFlavour, w.dir, w.f->rel.back()))) {
      dropTemps(batch, i);
      return err;
    }
    restored++;
    folders.insert(w.dir);
  }
  for (const std::string& dir : folders) KIV_TRY(localfs::syncDir(dir));
  return {};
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
  WorkPool pool(int(std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8)));
  std::vector<pendingWrite> batch;
  for (auto it = scan.planned.begin(); it != scan.planned.end();) {
    batch.clear();
    Error stop;
    for (; it != scan.planned.end() && batch.size() < kWriteBatch; ++it) {
      auto w = readyFolder(it->second);
      if (!w) {
        // What comes before this file is still written, in order.
        stop = w.error();
        break;
      }
      batch.push_back(std::move(*w));
    }
    KIV_TRY(writeBatch(pool, batch, summary.restored));
    if (stop) return stop;
  }
  return {};
}

Error unpackSaves(std::span<const uint8_t> archive, const saveContext& ctx, const savePathDecls& decls,
                  const recordHook& hook, restoreSummary& summary) {
  return unpackSavesWith(archive, ctx, decls, hook, reservedDirs(), summary);
}

}  // namespace kiv
