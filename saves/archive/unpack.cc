#include "saves/archive/unpack.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <memory>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/sha256.h"
#include "base/work_pool.h"
#include "localfs/durable.h"
#include "platform/cpu.h"
#include "platform/fs.h"
#include "platform/page_cache.h"
#include "saves/archive/scan.h"
#include "saves/archive/staging.h"
#include "saves/locations/paths.h"
#include "saves/locations/realdirs.h"
#include "saves/locations/reserved.h"

namespace kiv {

namespace {

// Removes the staging folder and the file in it when the restore returns,
// whatever the outcome.
class stageDir {
 public:
  explicit stageDir(std::string path) : path_(std::move(path)) {}
  ~stageDir() { removeStagingDir(path_); }
  stageDir(const stageDir&) = delete;
  stageDir& operator=(const stageDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Files are written in windows of up to kWindow files or kWindowBytes. A
// window's files (their folders made ready, their copies written) are
// written side by side on a work pool and made durable; then they are
// placed at their destinations (renamed there, or linked where a copy has
// no name: see unnamedCopies) one at a time, in the plan's order. Every
// file is therefore the old one or the complete new one at any moment, and
// at most two windows of new copies wait beside their destinations. The
// first window takes kFirstWindow files and each next one twice as many,
// up to kWindow: the placing, one file after the other, is what takes
// longest with many small files, and it starts once a small first window
// is written and flushed rather than a full one (10 000 files of 1 to 8
// KiB: 5% to 9% sooner done in the benchmark's restores).
//
// Making them durable: on Linux one flush of each file system the window
// went to (syncfs) commits the whole window at once, where a flush of each
// file costs a commit of the file system's journal and a flush of the disk
// each (about two thousand a second on the benchmark machine's disk,
// whatever the number of threads). A window is flushed by a thread of its
// own as soon as its copies are written, while the window before it is
// still being renamed. On Windows each thread flushes its file
// and each rename is written through. After the last rename the file
// systems are flushed once more (each folder, where there is no syncfs),
// so that the renames are durable before the caller records the restore
// as done.
constexpr size_t kWindow = 4096;
constexpr size_t kFirstWindow = 512;
constexpr int64_t kWindowBytes = int64_t{32} << 20;
// On Linux a window's files go to the pool in runs of one folder, each
// written by one thread: files made side by side in one folder wait for
// each other on the folder's lock, while runs in different folders don't.
// On Windows, where each copy is flushed by its thread, every file is a
// run of its own, so that many flushes wait side by side.
constexpr size_t kRun = platform::kSyncFileSystem ? 64 : 1;
constexpr int64_t kRunBytes = int64_t{1} << 20;

// The entry at a destination as the plan saw it, or as it is now.
struct seenEntry {
  bool exists = false;
  platform::FileType type = platform::FileType::other;
  platform::fileID id;
  platform::stamp st;
  uint32_t perm = 0;
  friend bool operator==(const seenEntry&, const seenEntry&) = default;
};

// An entry that can't be looked at counts as missing: the restore of it
// then fails, or finds it, as before.
seenEntry lookAt(std::string_view path) {
  auto fi = platform::lstat(path);
  if (!fi) return {};
  return {true, fi->type, fi->id, fi->st, fi->perm};
}

// A replaced regular file keeps its permission bits; anything else gives
// way to a file of 0644.
uint32_t restoredMode(const seenEntry& e) {
  return e.exists && e.type == platform::FileType::regular ? e.perm & 0777 : 0644;
}

// Right before a destination is replaced: when the entry there is not the
// one the plan saw and is a regular file, the keep hook copies it, again
// each time it changes while it is copied. (A destination that went away,
// or became a folder or a link, holds nothing to keep; the rename meets it
// as it would have.) What remains open is the moment between the last look
// and the rename, one system call wide, and a writer that holds the file
// open and writes after the rename: a POSIX rename doesn't wait for
// writers, so those bytes go to the replaced file, which no longer has a
// name (on Windows such a writer, unless it shares delete access, makes the
// rename fail instead).
constexpr int kKeepTries = 8;
Error keepIfChanged(const plannedFile& f, seenEntry expected, const std::string& dest, const keepHook& keep) {
  for (int i = 0; i < kKeepTries; i++) {
    seenEntry now = lookAt(dest);
    if (now == expected || !now.exists || now.type != platform::FileType::regular) return {};
    if (!keep) return errorf("%s changed while the cloud save was restored", dest);
    KIV_TRY(keep(f, dest));
    expected = now;
  }
  return errorf("%s kept changing while the cloud save was restored", dest);
}

// One planned file on its way.
struct pendingWrite {
  const plannedFile* f;
  const seenEntry* seen;  // its destination when the plan was made
  std::string dir;  // its folder, checked
  std::string tmp;  // the written temporary file, or
  platform::File unnamed;  // the written copy without a name
  Error err;
};

// Puts w's copy at f's destination dest, which the plan saw as seen. A
// destination that was missing is linked to (a copy without a name) or
// renamed onto without replacing (a temporary file), so that a file made
// there since is found by the call itself; one that was there is looked at
// first (keepIfChanged) and replaced.
Error place(const plannedFile& f, const seenEntry& seen, pendingWrite& w, const std::string& dest,
            const keepHook& keep) {
  if (w.unnamed.isOpen()) {
    Error err = localfs::placeUnnamed(w.unnamed, dest);
    if (!err || !platform::isExist(err)) return err;
    // A file was made there since the plan: the copy becomes a temporary
    // file, to replace it once it is kept.
    KIV_ASSIGN(w.tmp, localfs::nameUnnamed(w.unnamed, w.dir));
  } else if (!seen.exists) {
    Error err = localfs::renameNew(w.tmp, dest);
    if (!err || !(platform::isExist(err) || is(err, localfs::errNoReplaceUnsupported))) return err;
  }
  KIV_TRY(keepIfChanged(f, seen, dest, keep));
  return localfs::renameReplacing(w.tmp, dest);
}

// The copies of files that were missing when the plan was made are written
// without a name where the system has such files (Linux: O_TMPFILE), and
// then linked to their destination: no temporary name is made and renamed
// away, and an interrupted restore leaves no copy behind. Each stays open
// until it is placed, so they are bounded by the process's limit of open
// files (half of it, the other half left to everything else); past that,
// or where a file system has none, a copy is a temporary file as any other.
// Only copies of kUnnamedFrom bytes or more go without a name: on ext4 a
// file without a name goes on a list of the whole file system (its
// orphans), so many made side by side wait for each other. Measured with
// the benchmark's restores: 10 000 files of 1 to 8 KiB restored 8% slower
// without names, 2000 files of about 100 KB 15% faster.
constexpr int64_t kUnnamedFrom = int64_t{32} << 10;
class unnamedCopies {
 public:
  unnamedCopies() : left_(platform::kUnnamedFiles ? std::max(0, platform::openFileLimit() / 2 - 64) : 0) {}
  // Whether one more copy may be without a name; give() it back once it
  // is placed or dropped.
  bool take() {
    if (off_.load(std::memory_order_relaxed)) return false;
    if (left_.fetch_sub(1, std::memory_order_relaxed) > 0) return true;
    left_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  void give() { left_.fetch_add(1, std::memory_order_relaxed); }
  // No more of them: this file system has none, or this process can't
  // name them.
  void turnOff() { off_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<int> left_;
  std::atomic<bool> off_ = false;
};

// A missing save root is made here, by the caller, in the plan's order
// (and durably); the folders below it by the write itself.
Error readyRoot(const plannedFile& f) {
  auto root = platform::stat(f.root.path);
  if (root) return {};
  if (!platform::isNotExist(root.error())) return root.error();
  return localfs::mkdirAllDurable(f.root.path, 0755);
}

// Where the members' bytes wait: in the scan's memory, or still in the
// archive (see saveScan), or copied out of it into a staging file (see
// stageReread).
struct staging {
  std::span<const uint8_t> bytes;
  std::span<const uint8_t> archive;
  const GunzipIndex& index;
  platform::File* file = nullptr;  // read-only: closing it can't lose anything
};

// The members' bytes for one thread at a time: a member read again from
// the archive goes on from where the one before it ended when it follows
// it there (a run of files of one folder, in the plan's order, mostly
// does), and is hashed again, so that a copy that is not the member the
// scan checked is never placed.
class memberSource {
 public:
  explicit memberSource(const staging& s) : s_(s) {}

  // Bytes of f's data from offset at on.
  Result<size_t> read(const plannedFile& f, std::span<char> buf, int64_t at) {
    if (f.archivedAt < 0) {
      if (f.stagedAt + at >= int64_t(s_.bytes.size())) return size_t(0);
      size_t n = std::min(buf.size(), s_.bytes.size() - size_t(f.stagedAt + at));
      std::memcpy(buf.data(), s_.bytes.data() + f.stagedAt + at, n);
      return n;
    }
    if (s_.file) return s_.file->readAt(buf, f.stagedAt + at);
    if (!cursor_) cursor_.emplace(s_.archive, s_.index);
    return cursor_->readAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()),
                           uint64_t(f.archivedAt + at));
  }

 private:
  const staging& s_;
  std::optional<GunzipCursor> cursor_;
};

bool sameFolder(const plannedFile& a, const plannedFile& b) {
  return a.root.path == b.root.path && a.rel.size() == b.rel.size() &&
         std::equal(a.rel.begin(), a.rel.end() - 1, b.rel.begin());
}

// Whether f starts a new run of files after the run that began with first
// and has `files` files of `bytes` bytes so far: a run, written as one task
// of the pool, is of one folder, kRun files at most and about kRunBytes.
bool startsRun(const plannedFile& first, const plannedFile& f, size_t files, int64_t bytes) {
  return !sameFolder(first, f) || files == kRun || bytes >= kRunBytes;
}

Error notTheScannedCopy(const plannedFile& f) {
  return errorf("the copy of %s read again from the archive is not the one scanned", f.name);
}

// Whether reading the members again from the archive in the plan's order
// would decompress much more than those members: more than their own size
// and 64 MiB besides. Each run of files (startsRun) reads with a cursor of
// its own, which starts at the place before its first member read again;
// within the run, members in the archive's order (as every archive that
// kiv packs has them) cost only the gaps between them, and members in
// another order each start again at the place before them.
bool rereadCostsTooMuch(const saveScan& scan) {
  int64_t pos = -1, extra = 0, bytes = 0, runBytes = 0;
  size_t run = 0, posRun = 0, inRun = 0;
  const plannedFile* first = nullptr;
  for (const auto& [key, f] : scan.planned) {
    if (!first || startsRun(*first, f, inRun, runBytes)) {
      run++;
      first = &f;
      inRun = 0;
      runBytes = 0;
    }
    inRun++;
    runBytes += f.size;
    if (f.archivedAt < 0) continue;
    const GunzipIndex::point* p = scan.archiveIndex.before(uint64_t(f.archivedAt));
    const int64_t from = p ? int64_t(p->out) : 0;
    const bool readsOn = posRun == run && pos >= from && pos <= f.archivedAt;
    extra += f.archivedAt - (readsOn ? pos : from);
    pos = f.archivedAt + f.size;
    posRun = run;
    bytes += f.size;
  }
  return extra > bytes + (int64_t{64} << 20);
}

// Copies the members to be read again from the archive into one new file
// of the staging folder, in the archive's order, hashing each on the way:
// then each member's stagedAt is its offset in that file.
Result<platform::File> stageReread(saveScan& scan, std::span<const uint8_t> archive, const std::string& dir) {
  std::vector<plannedFile*> files;
  for (auto& [key, f] : scan.planned) {
    if (f.archivedAt >= 0) files.push_back(&f);
  }
  std::sort(files.begin(), files.end(), [](const plannedFile* a, const plannedFile* b) { return a->archivedAt < b->archivedAt; });
  platform::OpenOptions opt;
  opt.access = platform::Access::readWrite;
  opt.disposition = platform::Disposition::createNew;
  KIV_ASSIGN(platform::File file, platform::openFile(joinOn(nativeFlavour, dir, "m-reread"), opt));
  GunzipCursor cursor(archive, scan.archiveIndex);
  std::vector<uint8_t> buf(1 << 20);
  int64_t end = 0;
  for (plannedFile* f : files) {
    Sha256 hash;
    for (int64_t at = 0; at < f->size;) {
      auto piece = std::span<uint8_t>(buf).first(size_t(std::min<int64_t>(f->size - at, int64_t(buf.size()))));
      KIV_ASSIGN(size_t n, cursor.readAt(piece, uint64_t(f->archivedAt + at)));
      if (n == 0) return fail(errorf("the staged copy of %s is cut short", f->name));
      hash.update(piece.data(), n);
      KIV_TRY(file.write(std::string_view(reinterpret_cast<const char*>(piece.data()), n)));
      at += int64_t(n);
    }
    if (hexDigest(hash.finish()) != f->sha) return fail(notTheScannedCopy(*f));
    f->stagedAt = end;
    end += f->size;
  }
  return file;
}

// The folders are checked by path and then written by path, once for each
// run of files in one folder (checked is the folder that the run's first
// file found, if any): a restore itself never makes a link or puts a file
// where a folder is needed, but another process of the user's that swaps a
// checked folder for a link in between can still redirect the rest of that
// run (the platform layer has no folder-handle writes to close that
// window). Runs on the pool: two writes that make the same folder both
// accept it.
void writeTemp(pendingWrite& w, memberSource& src, localfs::tempFlush flush, unnamedCopies* copies,
               const std::string& checked = "") {
  const plannedFile& f = *w.f;
  if (!checked.empty()) {
    w.dir = checked;
  } else {
    std::vector<std::string> folders(f.rel.begin(), f.rel.end() - 1);
    auto dir = ensureRealDirs(f.root.path, folders);
    if (!dir) {
      w.err = dir.error();
      return;
    }
    w.dir = std::move(*dir);
  }
  uint32_t mode = restoredMode(*w.seen);
  // The member's bytes, and not one more or less.
  int64_t at = 0;
  Sha256 again;  // of a member read again from the archive
  bool hashed = false;
  localfs::Reader member = [&](std::span<char> buf) -> Result<size_t> {
    if (at == f.size) {
      if (f.archivedAt >= 0 && !hashed && hexDigest(again.finish()) != f.sha) return fail(notTheScannedCopy(f));
      hashed = true;
      return size_t(0);
    }
    KIV_ASSIGN(size_t n, src.read(f, buf.first(size_t(std::min<int64_t>(f.size - at, int64_t(buf.size())))), at));
    if (n == 0) return fail(errorf("the staged copy of %s is cut short", f.name));
    if (f.archivedAt >= 0) again.update(buf.data(), n);
    at += int64_t(n);
    return n;
  };
  if (copies && !w.seen->exists && f.size >= kUnnamedFrom && copies->take()) {
    auto copy = localfs::writeUnnamed(w.dir, member, mode, flush);
    if (copy) {
      w.unnamed = std::move(*copy);
      return;
    }
    copies->give();
    if (!platform::isNotSupported(copy.error())) {
      w.err = copy.error();
      return;
    }
    copies->turnOff();
    at = 0;
    again = Sha256();
    hashed = false;
  }
  auto tmp = localfs::writeTempMode(w.dir, member, mode, flush);
  if (tmp) {
    w.tmp = std::move(*tmp);
  } else {
    w.err = tmp.error();
  }
}

// Where restored files went: a folder of each file system (Linux), or
// every folder.
class touchedFolders {
 public:
  Error add(const std::string& dir) {
    if (!platform::kSyncFileSystem) {
      dirs_.insert(dir);
      return {};
    }
    if (dirs_.contains(dir)) return {};
    KIV_ASSIGN(platform::FileInfo fi, platform::stat(dir));
    dirs_.insert(dir);
    volumes_.try_emplace(fi.id.vol, dir);
    return {};
  }
  // Adds what other holds.
  void merge(const touchedFolders& other) {
    dirs_.insert(other.dirs_.begin(), other.dirs_.end());
    for (const auto& [vol, dir] : other.volumes_) volumes_.try_emplace(vol, dir);
  }
  // Makes what was written into them durable.
  Error sync() const {
    if (platform::kSyncFileSystem) {
      for (const auto& [vol, dir] : volumes_) KIV_TRY(platform::syncFileSystem(dir));
    } else {
      for (const std::string& dir : dirs_) KIV_TRY(localfs::syncDir(dir));
    }
    return {};
  }

 private:
  std::set<std::string> dirs_;
  std::map<uint64_t, std::string> volumes_;
};

// Two windows are in flight: while the older one is renamed, the pool
// writes the newer one and, once it is written, the flusher makes it
// durable.
class restoreWriter {
 public:
  restoreWriter(const staging& stage, const keepHook& keep, int64_t& restored)
      : stage_(stage),
        keep_(keep),
        restored_(restored),
        pool_(platform::kSyncFileSystem ? std::min(platform::usableThreads(), 8) : 32),
        flusher_(platform::kSyncFileSystem && pool_.threads() > 1 ? 2 : 0) {}
  // After a failure: lets the writes and flushes that were started end,
  // then drops every copy that was not renamed.
  ~restoreWriter() {
    pool_.waitUntil([&] { return finished_ == submitted_; });
    flusher_.waitUntil([&] { return flushed_ == flushing_; });
    for (const auto& win : {older_.get(), newer_.get()}) {
      if (!win) continue;
      for (const pendingWrite& w : win->files) {
        if (!w.tmp.empty()) platform::removeFile(w.tmp).ignore();
      }
    }
  }
  restoreWriter(const restoreWriter&) = delete;
  restoreWriter& operator=(const restoreWriter&) = delete;

  Error add(const plannedFile& f, const seenEntry& seen) {
    // A file below another planned file (members "f" and "f/g.sav") waits
    // until everything before it is in place: written one at a time, "f"
    // is a file by then and "f/g.sav" is refused for it, where written side
    // by side the folder "f" would be made first and "f" refused instead.
    std::string key = f.root.path;
    for (size_t i = 0; i + 1 < f.rel.size(); i++) {
      key += '\0';
      key += f.rel[i];
      if (planned_.contains(key)) {
        KIV_TRY(drain());
        break;
      }
    }
    key += '\0';
    key += f.rel.back();
    planned_.insert(std::move(key));
    if (oneByOne_) return writeOne(f, seen);
    if (newer_ && newer_->disk + onDisk(f) > newer_->room) KIV_TRY(closeNewer());
    if (!newer_) KIV_TRY(openNewer(f));
    if (oneByOne_) return writeOne(f, seen);
    window& win = *newer_;
    if (win.runFrom < win.files.size() &&
        startsRun(*win.files[win.runFrom].f, f, win.files.size() - win.runFrom, win.bytes - win.runBytes)) {
      handOut(win);
    }
    win.files.emplace_back(pendingWrite{&f, &seen, "", "", {}, {}});
    win.bytes += f.size;
    win.disk += onDisk(f);
    if (win.files.size() < win.limit && win.bytes < kWindowBytes) return {};
    return closeNewer();
  }

  // What each planned destination is now, looked at side by side, in the
  // plan's order.
  std::vector<seenEntry> lookAtAll(const saveScan& scan) {
    std::vector<const plannedFile*> files;
    files.reserve(scan.planned.size());
    for (const auto& [key, f] : scan.planned) files.push_back(&f);
    std::vector<seenEntry> seen(files.size());
    constexpr size_t kLookRun = 256;
    size_t runs = 0;
    std::atomic<size_t> done = 0;
    for (size_t from = 0; from < files.size(); from += kLookRun, runs++) {
      pool_.submit([&, from] {
        for (size_t i = from; i < std::min(from + kLookRun, files.size()); i++) {
          seen[i] = lookAt(appendParts(nativeFlavour, files[i]->root.path, files[i]->rel));
        }
        done++;
      });
    }
    pool_.waitUntil([&] { return done == runs; });
    return seen;
  }

  // Writes what is left, then makes every rename durable. Once everything
  // is placed, `beside` runs on a worker during that last flush (freeing
  // what the restore no longer needs: for 10 000 files, 3 to 5 ms that the
  // flush waits anyway).
  Error finish(const std::function<void()>& beside = nullptr) {
    KIV_TRY(drain());
    if (!beside || pool_.threads() < 2) return touched_.sync();
    // What it frees may be what the last discards still work on.
    pool_.waitUntil([&] { return discarded_ == discards_; });
    std::atomic<bool> done = false;
    pool_.submit([&] {
      beside();
      done.store(true, std::memory_order_release);
    });
    Error err = touched_.sync();
    pool_.waitUntil([&] { return done.load(std::memory_order_acquire); });
    return err;
  }

 private:
  struct window {
    std::vector<pendingWrite> files;
    int64_t bytes = 0;
    std::atomic<size_t> written = 0;
    // The files from runFrom on are not handed out yet; runBytes is the
    // window's bytes before them.
    size_t runFrom = 0;
    int64_t runBytes = 0;
    // The folders of the copies before the first that failed, and the
    // failure to make those copies durable (see makeDurable).
    touchedFolders touched;
    Error durableErr;
    // Whether the flusher runs makeDurable for it, and once it has.
    bool flushAhead = false;
    std::atomic<bool> flushed = false;
    // How many files it takes at most.
    size_t limit = kWindow;
    // The room its copies may take on the disk, and what they take.
    int64_t room = 0;
    int64_t disk = 0;
  };

  // What a copy of f takes on a disk at most: its blocks and one more.
  static int64_t onDisk(const plannedFile& f) { return (f.size + 2 * kBlock - 1) / kBlock * kBlock; }
  static constexpr int64_t kBlock = 4096;

  // A window is bounded by the free space of its first file's disk, less
  // what the window in flight still needs there: the copies wait beside
  // the files they replace, whose room comes back only as they are renamed
  // over. Where not even that first file would fit, the window in flight
  // is placed first. (The other files may go to other disks, and other
  // programs write too: a disk that fills all the same is met by
  // placeOneByOne.)
  Error openNewer(const plannedFile& f) {
    int64_t room = freeSpaceAt(f.root.path);
    if (older_ && room - older_->disk < onDisk(f)) {
      KIV_TRY(commitOlder());
      if (oneByOne_) return {};
      room = freeSpaceAt(f.root.path);
    } else if (older_) {
      room -= older_->disk;
    }
    newer_ = std::make_unique<window>();
    newer_->files.reserve(kWindow);  // tasks hold pointers into it
    newer_->room = room;
    newer_->limit = nextLimit_;
    nextLimit_ = std::min(kWindow, nextLimit_ * 2);
    return {};
  }
  static int64_t freeSpaceAt(const std::string& dir) {
    auto room = platform::freeSpace(dir);
    return room ? *room : std::numeric_limits<int64_t>::max() / 2;
  }

  // Hands the newer window out whole and places the older one.
  Error closeNewer() {
    handOut(*newer_);
    flushWhenWritten(*newer_);
    KIV_TRY(commitOlder());
    older_ = std::move(newer_);
    return {};
  }

  // The disk filled up while the older window was written: what was written
  // before the first file that found no room has been placed, which gives
  // back the room of the files it replaced. The rest of the window, and the
  // newer window, whose copies are dropped, go one file at a time from here
  // on, each copy renamed over its file before the next is made, as the
  // plan's order needs room for one file only.
  Error placeOneByOne(size_t from) {
    std::vector<pendingWrite*> rest;
    for (window* win : {older_.get(), newer_.get()}) {
      if (!win) continue;
      pool_.waitUntil([&] { return win->written == win->runFrom; });
      if (win->flushAhead) flusher_.waitUntil([&] { return win->flushed.load(std::memory_order_acquire); });
      for (size_t i = win == older_.get() ? from : 0; i < win->files.size(); i++) rest.push_back(&win->files[i]);
    }
    for (pendingWrite* w : rest) {
      if (!w->tmp.empty()) platform::removeFile(w->tmp).ignore();
      if (w->unnamed.isOpen()) {
        w->unnamed = {};
        copies_.give();
      }
    }
    oneByOne_ = true;
    Error err;
    for (const pendingWrite* w : rest) {
      if ((err = writeOne(*w->f, *w->seen))) break;
    }
    older_.reset();
    newer_.reset();
    return err;
  }

  // Places w's written copy. A copy without a name that this process
  // can't name after all is written again as a temporary file.
  Error placeWritten(pendingWrite& w) {
    const bool unnamed = w.unnamed.isOpen();
    const std::string dest = joinOn(nativeFlavour, w.dir, w.f->rel.back());
    Error err = place(*w.f, *w.seen, w, dest, keep_);
    if (unnamed && w.tmp.empty() && platform::isNotSupported(err)) {
      copies_.turnOff();
      w.unnamed = {};
      memberSource src(stage_);
      writeTemp(w, src, localfs::tempFlush::now, nullptr, w.dir);
      err = w.err ? w.err : place(*w.f, *w.seen, w, dest, keep_);
    }
    if (unnamed) copies_.give();
    return err;
  }

  // Writes, flushes and places one file.
  Error writeOne(const plannedFile& f, const seenEntry& seen) {
    pendingWrite w{&f, &seen, "", "", {}, {}};
    memberSource src(stage_);
    writeTemp(w, src, localfs::tempFlush::now, &copies_);
    Error err = w.err;
    if (!err) err = placeWritten(w);
    if (err) {
      if (!w.tmp.empty()) platform::removeFile(w.tmp).ignore();
      touched_.sync().ignore();
      return err;
    }
    restored_++;
    return touched_.add(w.dir);
  }

  // Writes and renames every file added so far.
  Error drain() {
    if (newer_) KIV_TRY(closeNewer());
    return commitOlder();
  }

  // Hands the files added since the last run to the pool, as one task.
  void handOut(window& win) {
    size_t from = win.runFrom, to = win.files.size();
    if (from == to) return;
    win.runFrom = to;
    win.runBytes = win.bytes;
    submitted_ += to - from;
    pool_.submit([this, &win, from, to, flush = flush_] {
      memberSource src(stage_);
      for (size_t i = from; i < to; i++) {
        writeTemp(win.files[i], src, flush, &copies_, i > from ? win.files[from].dir : std::string());
        win.written++;
        finished_++;
      }
    });
  }

  // The copies of the files before the first that failed to be written.
  static size_t writtenPrefix(const window& win) {
    size_t ok = 0;
    while (ok < win.files.size() && !win.files[ok].err) ok++;
    return ok;
  }

  // Once a window's copies are written: gathers the folders of those
  // before the first that failed and, on Linux, makes them durable with
  // one flush of each file system they went to. (On Windows each copy was
  // flushed as it was written.)
  static void makeDurable(window& win) {
    size_t ok = writtenPrefix(win);
    for (size_t i = 0; i < ok && !win.durableErr; i++) win.durableErr = win.touched.add(win.files[i].dir);
    if (platform::kSyncFileSystem && !win.durableErr && ok > 0) win.durableErr = win.touched.sync();
  }

  // A closed window: once its copies are written, the flusher makes them
  // durable, beside the renames of the window before it. (The renames of
  // that window may go into the same flush, which does no harm.)
  void flushWhenWritten(window& win) {
    if (flusher_.threads() < 2) return;
    win.flushAhead = true;
    flushing_++;
    flusher_.submit([this, &win] {
      pool_.waitUntil([&] { return win.written == win.files.size(); });
      makeDurable(win);
      win.flushed.store(true, std::memory_order_release);
      flushed_++;
    });
  }

  // Waits for the older window's writes, makes them durable and renames
  // them in order; the first file that failed decides the error, and
  // those before it are still renamed.
  Error commitOlder() {
    if (!older_) return {};
    window& win = *older_;
    pool_.waitUntil([&] { return win.written == win.files.size(); });
    size_t ok = writtenPrefix(win);
    Error err = ok < win.files.size() ? win.files[ok].err : Error{};
    // Nothing is renamed before its copy is durable.
    if (win.flushAhead) {
      flusher_.waitUntil([&] { return win.flushed.load(std::memory_order_acquire); });
    } else {
      makeDurable(win);
    }
    touched_.merge(win.touched);
    const bool noRoom = err && platform::isNoSpace(err) && !win.durableErr;
    if (win.durableErr) {
      err = win.durableErr;
      ok = 0;
    }
    for (size_t i = 0; i < ok; i++) {
      pendingWrite& w = win.files[i];
      if (Error e = placeWritten(w)) {
        err = e;
        break;
      }
      w.tmp.clear();
      restored_++;
      if (noRoom && i + 1 == ok) return placeOneByOne(ok);
    }
    if (noRoom && ok == 0) return placeOneByOne(0);
    if (err) {
      // What was renamed is made durable all the same.
      touched_.sync().ignore();
      return err;
    }
    discardPlaced(win);
    older_.reset();
    return {};
  }

  // The bytes staged in memory for a window whose files are all placed are
  // never read again: a worker gives their pages back to the OS beside the
  // next window's renames, rather than the end of the restore freeing them
  // all on its way out (10 000 files of 1 to 8 KiB: 6 to 7 ms). Pages that
  // hold bytes of members outside the window stay.
  void discardPlaced(const window& win) {
    if (stage_.bytes.empty() || pool_.threads() < 2) return;
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (const pendingWrite& w : win.files) {
      if (w.f->archivedAt < 0 && w.f->size > 0) spans.emplace_back(w.f->stagedAt, w.f->stagedAt + w.f->size);
    }
    if (spans.empty()) return;
    discards_++;
    // Members next to each other in the staging are one range, so that the
    // pages they share go too; sorted on the worker, off the renames' thread.
    pool_.submit([this, base = const_cast<uint8_t*>(stage_.bytes.data()), spans = std::move(spans)]() mutable {
      std::sort(spans.begin(), spans.end());
      for (size_t i = 0; i < spans.size();) {
        auto [from, to] = spans[i];
        for (i++; i < spans.size() && spans[i].first == to; i++) to = spans[i].second;
        platform::discardPages(base + from, size_t(to - from));
      }
      discarded_++;
    });
  }

  const localfs::tempFlush flush_ =
      platform::kSyncFileSystem ? localfs::tempFlush::byCaller : localfs::tempFlush::now;
  std::unique_ptr<window> older_, newer_;
  touchedFolders touched_;
  // The destinations added so far: the root, then each part, after a NUL.
  std::set<std::string> planned_;
  bool oneByOne_ = false;  // since the disk filled up
  size_t nextLimit_ = kFirstWindow;
  unnamedCopies copies_;
  const staging& stage_;
  const keepHook& keep_;
  int64_t& restored_;
  size_t submitted_ = 0;
  std::atomic<size_t> finished_ = 0;
  size_t flushing_ = 0;
  std::atomic<size_t> flushed_ = 0;
  size_t discards_ = 0;
  std::atomic<size_t> discarded_ = 0;
  // Last, so that their workers are joined before the rest goes; the
  // flusher's first, since its tasks wait on the pool. Two flushers, so
  // that the newer window's flush never waits behind the older one's.
  WorkPool pool_;
  WorkPool flusher_;
};

}  // namespace

Error unpackSavesWith(std::span<const uint8_t> archive, const saveContext& ctx, const savePathDecls& decls,
                      const restoreHooks& hooks, std::vector<std::string> reserved, restoreSummary& summary) {
  summary = restoreSummary{};
  KIV_ASSIGN(saveScan scan, scanArchiveWith(archive, ctx, decls, true, std::move(reserved)));
  summary.unmapped = scan.unmapped;
  summary.skipped = scan.skipped;
  summary.skippedRoots = scan.skippedRoots;
  summary.fp = scan.fp();
  // Members that would cost too much to read again from the archive are
  // staged in a file first, once (this changes nothing outside it).
  std::optional<stageDir> stage;
  platform::File staged;
  if (rereadCostsTooMuch(scan)) {
    KIV_ASSIGN(std::string dir, makeStagingDir());
    stage.emplace(std::move(dir));
    KIV_ASSIGN(staged, stageReread(scan, archive, stage->path()));
  }
  const staging from{scan.stageBytes, archive, scan.archiveIndex, staged.isOpen() ? &staged : nullptr};
  // What each destination is now, before the hook keeps copies of them:
  // a file that changes after this is kept again before it is replaced.
  // Declared before the writer, whose tasks read it: after a failure the
  // writer's end waits for the writes still running, and they must still
  // find it.
  std::vector<seenEntry> seen;
  restoreWriter out(from, hooks.keepChanged, summary.restored);
  seen = out.lookAtAll(scan);
  if (hooks.record && !scan.planned.empty()) {
    if (Error err = hooks.record(scan)) return errorf("record the restore in sync state (nothing restored): %w", err);
  }
  // std::map keeps the planned keys in ascending byte order.
  size_t i = 0;
  const plannedFile* before = nullptr;
  for (const auto& [key, f] : scan.planned) {
    // A missing root is made for the first file of each folder, and the
    // files after it in that folder go where it went (a look at the root for
    // each of 10 000 files took 10 ms): a root removed meanwhile fails the
    // folder's next run of writes, as a folder removed under a restore does.
    // What comes before this file is still written, in order.
    if (!before || !sameFolder(*before, f)) {
      if (Error err = readyRoot(f)) {
        KIV_TRY(out.finish());
        return err;
      }
    }
    before = &f;
    KIV_TRY(out.add(f, seen[i++]));
  }
  return out.finish([&scan] { saveScan done = std::move(scan); });
}

Error unpackSaves(std::span<const uint8_t> archive, const saveContext& ctx, const savePathDecls& decls,
                  const restoreHooks& hooks, restoreSummary& summary) {
  return unpackSavesWith(archive, ctx, decls, hooks, reservedDirs(), summary);
}

}  // namespace kiv
