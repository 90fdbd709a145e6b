#include "saves/archive/scan.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/sha256.h"
#include "base/work_pool.h"
#include "platform/cpu.h"
#include "platform/fs.h"
#include "platform/page_cache.h"
#include "saves/archive/dest.h"
#include "saves/archive/fingerprint.h"
#include "saves/archive/gzip.h"
#include "saves/archive/names.h"
#include "saves/archive/tar_reader.h"
#include "saves/locations/pairing.h"
#include "saves/locations/realdirs.h"
#include "saves/locations/reserved.h"
#include "saves/locations/walk.h"

namespace kiv {

std::string saveScan::fp() const {
  std::vector<namedHash> pairs;
  pairs.reserve(planned.size());
  for (const auto& [key, f] : planned) pairs.emplace_back(key, f.sha);
  return contentFP(std::move(pairs));
}

namespace {

// The archive size from which it is decompressed in pieces on a pool.
constexpr size_t kPiecesFrom = size_t{1} << 20;

class scanner;

// The hashes of the members staged in memory, taken by a pool behind the
// staging, a batch of members to a task, so that the scan's own thread only
// parses and copies. The pool also has the OS give memory to the staging a
// little ahead of the copies, which would otherwise wait for it. On fewer
// than four threads there is no pool: the scan hashes each member as it
// stages it, beside the decompression's own thread.
class stagedHashes {
 public:
  explicit stagedHashes(int threads) : pool_(threads >= 4 ? threads : 1) {}
  bool behind() const { return pool_.threads() > 1; }
  // Memory is given to base[0, end) ahead of the copies; the staging is
  // reserved whole and never moves.
  void reserved(const uint8_t* base, size_t end) {
    base_ = base;
    end_ = end;
  }
  // Member data at base[at, at + n), n > 0, is staged; its hash is taken
  // later.
  void add(int64_t at, size_t n) {
    hashes_.emplace_back(at, n);
    batchBytes_ += n;
    const size_t wanted = platform::prefaultTarget(static_cast<size_t>(at) + n, end_);
    if (faulted_ + kStep <= wanted || (wanted == end_ && faulted_ < end_)) {
      // Each task wakes a worker, which costs the scan's thread more than
      // a few hundred bytes of copying: the memory ahead goes in steps.
      size_t from = faulted_;
      faulted_ = wanted;
      pool_.submitAhead(
          [p = const_cast<uint8_t*>(base_) + from, n = wanted - from] { platform::prefaultForWriting(p, n); });
    }
    if (batchBytes_ >= kBatch) handOut();
  }
  // The hex SHA-256 of the member staged at `at`, once it is taken.
  const std::string& sha(int64_t at) {
    auto it = std::lower_bound(hashes_.begin(), hashes_.end(), at, [](const hashed& h, int64_t a) { return h.at < a; });
    if (!it->done.load(std::memory_order_acquire)) {
      handOut();
      pool_.waitUntil([it] { return it->done.load(std::memory_order_acquire); });
    }
    return it->sha;
  }
  // Waits for every hash.
  void finish() {
    handOut();
    pool_.waitUntil([this] { return left_.load(std::memory_order_acquire) == 0; });
  }

 private:
  static constexpr size_t kBatch = 1024 * 1024;
  static constexpr size_t kStep = 1024 * 1024;
  struct hashed {
    int64_t at;
    size_t n;
    std::string sha;
    std::atomic<bool> done{false};
    hashed(int64_t a, size_t m) : at(a), n(m) {}
  };
  void handOut() {
    if (handed_ == hashes_.size()) return;
    // The entries themselves: the deque's own bookkeeping changes as it
    // grows.
    std::vector<hashed*> batch;
    for (size_t i = handed_; i < hashes_.size(); i++) batch.push_back(&hashes_[i]);
    left_.fetch_add(1, std::memory_order_relaxed);
    pool_.submit([this, batch = std::move(batch)] {
      for (hashed* h : batch) {
        Sha256 hash;
        hash.update(base_ + h->at, h->n);
        h->sha = hexDigest(hash.finish());
        h->done.store(true, std::memory_order_release);
      }
      left_.fetch_sub(1, std::memory_order_release);
    });
    handed_ = hashes_.size();
    batchBytes_ = 0;
  }

  const uint8_t* base_ = nullptr;
  size_t end_ = 0, faulted_ = 0;
  std::deque<hashed> hashes_;  // in the staging's order; a deque, so that the entries stay put
  size_t handed_ = 0, batchBytes_ = 0;
  std::atomic<int> left_{0};  // tasks handed out and not finished
  // Last, so that its tasks are joined before what they touch goes away.
  WorkPool pool_;
};

// Member data on its way into the staging in memory and into a hash, each
// when there is one.
class stageWriter final : public ByteWriter {
 public:
  stageWriter(scanner* stage, Sha256* h) : stage_(stage), h_(h) {}
  Error write(const uint8_t* p, size_t n) override;

 private:
  scanner* stage_;
  Sha256* h_;
};

class scanner {
 public:
  scanner(const saveContext& ctx, std::vector<savePattern> patterns, std::vector<std::string> reserved,
          bool stage)
      : ctx_(ctx), patterns_(std::move(patterns)), cache_(std::move(reserved)), staging_(stage),
        charged_(patterns_.size(), 0) {
    for (const savePattern& p : patterns_) {
      if (p.root) continue;
      std::string id = p.tok;
      while (!id.empty() && (id.front() == '{' || id.front() == '}')) id.erase(id.begin());
      while (!id.empty() && (id.back() == '{' || id.back() == '}')) id.pop_back();
      missing_.insert(id == "USERPROFILE" ? "HOME" : id);
    }
  }

  Error run(memberReader& members, rawTar& tar, const budgetReader& read) {
    read_ = &read;
    return run(members, tar);
  }
  // Adds member data to the staging in memory.
  Error stage(const uint8_t* p, size_t n) {
    // Room for all that may be staged in memory, taken once: growing by
    // copies moved every byte again (and Linux leaves pages not written
    // untouched).
    if (stageMem_.capacity() == 0) {
      stageMem_.reserve(saveScan::stageInMemory);
      hashes_.reserved(stageMem_.data(), saveScan::stageInMemory);
    }
    stageMem_.insert(stageMem_.end(), p, p + n);
    return {};
  }
  // Hands the staging to the scan with every staged member's hash; a member
  // that was not planned after all leaves its bytes there, and they go with
  // the rest.
  void closeStaging(GunzipIndex index) {
    hashes_.finish();
    for (auto& [key, f] : scan.planned) sha(f);
    for (plannedFile& f : scan.dups) sha(f);
    scan.stageBytes = std::move(stageMem_);
    if (spilled_) scan.archiveIndex = std::move(index);
  }
  saveScan scan;

 private:
  Error namesCheck(int64_t m) const {
    if (m > maxRestoreNameBytes) return errorf("save archive names exceed %d bytes", maxRestoreNameBytes);
    return {};
  }
  Error skip(rawTar& tar, int64_t size) {
    DiscardWriter discard;
    return tar.copyBody(discard, size);
  }
  // Lists the member as unmapped; its name counts toward the names total.
  Error listUnmapped(const rawHeader& h, int64_t m) {
    scan.unmapped.push_back(h.name);
    KIV_TRY(namesCheck(m));
    names_ = m;
    return {};
  }
  // The same for a member whose data is still to come: it is skipped.
  Error unmap(rawTar& tar, const rawHeader& h, int64_t m) {
    KIV_TRY(listUnmapped(h, m));
    return skip(tar, h.size);
  }
  Error run(memberReader& members, rawTar& tar);
  Error regular(rawTar& tar, const rawHeader& h, int64_t m);
  // realRootOr of a root's path, resolved once per scan.
  const std::string& resolved(const std::string& rootPath) {
    auto it = realRoots_.find(rootPath);
    if (it == realRoots_.end()) it = realRoots_.emplace(rootPath, realRootOr(rootPath)).first;
    return it->second;
  }
  Error placed(rawTar& tar, const rawHeader& h, int64_t m, hit dest);
  // A planned file's hash: those staged in memory are taken behind the scan.
  const std::string& sha(plannedFile& f) {
    if (f.sha.empty()) f.sha = hashes_.sha(f.stagedAt);
    return f.sha;
  }
  // Windows: rel and dest as spelled on disk; false when the spelling is
  // ambiguous or can't be read (the member is unmapped). Running out of
  // listings is an error.
  Result<bool> spellOnDisk(hit& d, const std::string& realRoot);
  // Whether the destination is one a restore must not write.
  bool refused(hit& d, const std::string& realRoot);
  // Windows: the destination as the file system names it, resolving links,
  // short 8.3 names and the on-disk spelling of letters beyond ASCII, which
  // the name rules can't see: the file itself when it exists, else its
  // deepest existing folder followed by the parts not there yet.
  std::string resolvedDest(const std::string& realRoot, const std::vector<std::string>& rel);
  std::string resolvedFolder(const std::string& realRoot, std::span<const std::string> folders);
  // Records a hashed member: planned, a dup, or a conflict.
  Error record(const rawHeader& h, int64_t m, plannedFile cand, const std::string& key,
               std::optional<std::string> archived);

  const saveContext& ctx_;
  std::vector<savePattern> patterns_;
  dirCache cache_;
  const bool staging_;
  // The staged members' data, one after the other, as long as they fit in
  // memory; a member that would not fit is read again from the archive by
  // the restore, with the decompression's index (spilled_): staged in a
  // file instead, the members were written twice, and on the saves' own
  // file system that file was written out by the restore's flushes too
  // (2000 files of about 100 KB: 0.6 to 0.8 s restored, of which 0.14 s
  // the staging file's write-out).
  std::vector<uint8_t> stageMem_;
  stagedHashes hashes_{staging_ ? platform::usableThreads() : 1};
  bool spilled_ = false;
  const budgetReader* read_ = nullptr;  // where the member data starts
  int64_t stagedEnd_ = 0;
  std::vector<size_t> charged_;
  std::set<std::string> missing_;
  std::unordered_map<std::string, std::string> keys_;  // destKey → planned key
  std::set<std::string> conflicted_;
  std::unordered_map<std::string, std::string> realRoots_;
  std::unordered_map<std::string, std::string> resolvedFolders_;  // by the folder's path below a real root
  int64_t names_ = 0;  // bytes of member names (and planned keys) so far
  int64_t data_ = 0;   // bytes of planned member data so far
};

Error scanner::run(memberReader& members, rawTar& tar) {
  for (;;) {
    auto h = members.next();
    if (!h) {
      if (h.error() == errArchiveEnd) break;
      return h.error();
    }
    if (h->type == '5') {
      KIV_TRY(skip(tar, h->size));
      continue;
    }
    if (!validUTF8(h->name)) return newError("save archive member name is not UTF-8");
    int64_t m = names_ + static_cast<int64_t>(h->name.size());
    // A sparse file's member holds its data without the holes: restored as
    // it is, it would be a different file, so it is listed like a link.
    if ((h->type != '0' && h->type != '\0') || h->sparse) {
      KIV_TRY(unmap(tar, *h, m));
      continue;
    }
    KIV_TRY(regular(tar, *h, m));
  }
  std::sort(scan.skippedRoots.begin(), scan.skippedRoots.end());
  if (ctx_.foldCase()) {
    KIV_TRY(foldedPlanClash(ctx_, scan));
    unifyNewDirSpelling(ctx_, scan);
  }
  return {};
}

Error scanner::regular(rawTar& tar, const rawHeader& h, int64_t m) {
  auto dest = restoreDest(ctx_, patterns_, h.name);
  if (!dest) return dest.error();
  if (*dest) return placed(tar, h, m, std::move(**dest));

  std::string first(std::string_view(h.name).substr(0, h.name.find('/')));
  // A Windows name of a paired declaration whose own token has no root here.
  if (std::string paired = unreachablePairRoot(patterns_, h.name); !paired.empty()) first = std::move(paired);
  if (missing_.contains(first)) {
    scan.skipped++;
    std::string tok = "{" + first + "}";
    if (std::find(scan.skippedRoots.begin(), scan.skippedRoots.end(), tok) == scan.skippedRoots.end()) {
      scan.skippedRoots.push_back(std::move(tok));
    }
    return skip(tar, h.size);
  }
  return unmap(tar, h, m);
}

Result<bool> scanner::spellOnDisk(hit& d, const std::string& realRoot) {
  // restoreDest only returns destinations that some pattern covers; the
  // first of them pays for the listings.
  size_t which = 0;
  while (which + 1 < patterns_.size() && !patterns_[which].matches(d.dest)) which++;
  const std::string& src = patterns_[which].src;
  size_t& counter = charged_[which];
  chargeFunc charge = [&](size_t n) -> Error {
    counter += n;
    if (counter > maxWalkEntries) {
      return makeError(budgetError(sprintf(
          "save path %s: more than %d entries to look through; nothing was restored", src, maxWalkEntries)));
    }
    return {};
  };
  auto spelled = onDiskSpelling(realRoot, d.rel, [&](std::string_view folder) { return cache_.names(folder, charge); });
  if (!spelled) {
    if (as<budgetError>(spelled.error())) return fail(spelled.error());
    return false;
  }
  d.rel = std::move(*spelled);
  d.dest = appendParts(ctx_.flavour, d.root.path, d.rel);
  return true;
}

bool scanner::refused(hit& d, const std::string& realRoot) {
  const std::vector<std::string>& reserved = cache_.reserved();
  if (inReserved(d.dest, reserved, ctx_.flavour) || inReserved(appendParts(nativeFlavour, realRoot, d.rel), reserved)) {
    return true;
  }
  if (!ctx_.foldCase()) return false;
  for (const std::string& part : d.rel) {
    if (!windowsNameProblem(part).empty()) return true;
  }
  // A name that Windows takes for a reserved folder or file under another
  // spelling is refused the same way.
  return inReserved(resolvedDest(realRoot, d.rel), reserved);
}

std::string scanner::resolvedDest(const std::string& realRoot, const std::vector<std::string>& rel) {
  if (auto real = platform::realPath(appendParts(nativeFlavour, realRoot, rel))) return *real;
  return appendPart(nativeFlavour, resolvedFolder(realRoot, std::span(rel).first(rel.size() - 1)), rel.back());
}

std::string scanner::resolvedFolder(const std::string& realRoot, std::span<const std::string> folders) {
  std::string path = appendParts(nativeFlavour, realRoot, {folders.begin(), folders.end()});
  if (auto it = resolvedFolders_.find(path); it != resolvedFolders_.end()) return it->second;
  std::string out;
  if (auto real = platform::realPath(path)) {
    out = *real;
  } else if (folders.empty()) {
    out = path;
  } else {
    out = appendPart(nativeFlavour, resolvedFolder(realRoot, folders.first(folders.size() - 1)), folders.back());
  }
  resolvedFolders_.emplace(std::move(path), out);
  return out;
}

Error scanner::placed(rawTar& tar, const rawHeader& h, int64_t m, hit d) {
  const std::string& realRoot = resolved(d.root.path);
  if (ctx_.foldCase()) {
    KIV_ASSIGN(bool spelled, spellOnDisk(d, realRoot));
    if (!spelled) return unmap(tar, h, m);
  }
  if (refused(d, realRoot)) return unmap(tar, h, m);

  if (h.size > maxMemberBytes) return errorf("save archive member %q is too large (%d bytes)", h.name, h.size);
  data_ += h.size;
  if (data_ > maxExpandedBytes) return errorf("save archive expands beyond %d bytes", maxExpandedBytes);
  std::optional<std::string> archived = storedName(ctx_, patterns_, d.dest);

  plannedFile cand{d.root, std::move(d.rel), "", h.name, h.size};
  const bool inMemory = staging_ && stageMem_.size() + static_cast<size_t>(h.size) <= saveScan::stageInMemory;
  if (inMemory) {
    cand.stagedAt = stagedEnd_;
    stagedEnd_ += h.size;
    // Members of no bytes share their place with the next: their hash is
    // taken here. (A hash is made only where it is taken: making one costs
    // as much as hashing a few KiB.)
    std::optional<Sha256> hash;
    if (!hashes_.behind() || h.size == 0) hash.emplace();
    stageWriter w(this, hash ? &*hash : nullptr);
    KIV_TRY(tar.copyBody(w, h.size));
    if (hash) {
      cand.sha = hexDigest(hash->finish());
    } else {
      hashes_.add(cand.stagedAt, static_cast<size_t>(h.size));
    }
  } else {
    if (staging_) {
      cand.archivedAt = read_->taken();
      spilled_ = true;
    }
    Sha256 hash;
    stageWriter w(nullptr, &hash);
    KIV_TRY(tar.copyBody(w, h.size));
    cand.sha = hexDigest(hash.finish());
  }
  return record(h, m, std::move(cand), ctx_.destKey(d.dest), std::move(archived));
}

Error scanner::record(const rawHeader& h, int64_t m, plannedFile cand, const std::string& key,
                      std::optional<std::string> archived) {
  if (conflicted_.contains(key)) {
    return listUnmapped(h, m);
  }
  auto known = keys_.find(key);
  if (known == keys_.end()) {
    std::string plannedKey = archived ? *archived : h.name;
    int64_t withKey = m + static_cast<int64_t>(plannedKey.size());
    if (withKey > maxRestoreNameBytes) {
      return errorf("save archive names exceed %d bytes", maxRestoreNameBytes);
    }
    names_ = withKey;
    keys_.emplace(key, plannedKey);
    scan.planned.emplace(std::move(plannedKey), std::move(cand));
    return {};
  }
  auto earlier = scan.planned.find(known->second);
  if (sha(earlier->second) == sha(cand)) {
    KIV_TRY(namesCheck(m));
    scan.dups.push_back(std::move(cand));
  } else {
    conflicted_.insert(key);
    scan.unmapped.push_back(earlier->second.name);
    scan.unmapped.push_back(h.name);
    scan.planned.erase(earlier);
    keys_.erase(known);
    KIV_TRY(namesCheck(m));
  }
  names_ = m;
  return {};
}

Error stageWriter::write(const uint8_t* p, size_t n) {
  if (h_) h_->update(p, n);
  return stage_ ? stage_->stage(p, n) : Error{};
}

}  // namespace

Result<saveScan> scanArchiveWith(std::span<const uint8_t> archive, const saveContext& ctx, const savePathDecls& decls,
                                 bool stage, std::vector<std::string> reserved) {
  KIV_ASSIGN(std::vector<savePattern> patterns, savePatterns(ctx, decls));
  // An archive of a few chunks is decompressed sooner than a pool starts.
  const int threads = platform::usableThreads();
  auto gunzip = GunzipReader::open(archive, archive.size() >= kPiecesFrom && threads >= 4 ? threads : 1);
  if (!gunzip) return fail(errorf("gunzip save: %w", gunzip.error()));
  if (stage) (*gunzip)->keepIndex();
  // Decompression runs ahead on its own thread while the members are
  // parsed, hashed and staged here; the budget still counts what is read.
  Error err;
  scanner s(ctx, std::move(patterns), std::move(reserved), stage);
  {
    AheadReader ahead(**gunzip);
    budgetReader budget(ahead, expandBudget);
    rawTar tar(budget);
    memberReader members(tar);
    err = s.run(members, tar, budget);
  }
  (*gunzip)->close();
  if (err) return fail(err);
  s.closeStaging((*gunzip)->takeIndex());
  return std::move(s.scan);
}

Result<saveScan> scanArchive(std::span<const uint8_t> archive, const saveContext& ctx, const savePathDecls& decls,
                             bool stage) {
  return scanArchiveWith(archive, ctx, decls, stage, reservedDirs());
}

Error foldedPlanClash(const saveContext& ctx, const saveScan& scan) {
  std::vector<std::string> paths;
  std::vector<const plannedFile*> files;
  for (const auto& [key, f] : scan.planned) {
    std::string p = appendParts(ctx.flavour, f.root.path, f.rel);
    std::replace(p.begin(), p.end(), '\\', '/');
    paths.push_back(std::move(p));
    files.push_back(&f);
  }
  if (auto clash = foldedTreeClash(paths)) {
    return errorf(
        "this cloud save can't be restored on Windows: %s is a file but also a folder of %s (names differ only in "
        "upper/lower case); nothing was restored",
        files[clash->first]->name, files[clash->second]->name);
  }
  return {};
}

namespace {

struct spelling {
  std::string path;
  std::string parent;
};

class unifier {
 public:
  explicit unifier(const saveContext& ctx) : ctx_(ctx) {
    for (const saveRoot& r : ctx.roots) {
      splitPath sp = pathParts(r.path, ctx.flavour);
      std::string cur = sp.root;
      for (const std::string& part : sp.parts) {
        std::string next = joinOn(ctx.flavour, cur, part);
        known_.try_emplace(unicodeLower(next), spelling{next, cur});
        cur = std::move(next);
      }
    }
  }

  std::vector<std::string> step(const plannedFile& f) {
    std::vector<std::string> rel = f.rel;
    std::string cur = cleanOn(ctx_.flavour, f.root.path);
    for (size_t i = 0; i + 1 < rel.size(); i++) {
      std::string joined = joinOn(ctx_.flavour, cur, rel[i]);
      std::string folded = unicodeLower(joined);
      auto it = known_.find(folded);
      if (it != known_.end() && it->second.parent == cur && !isRealDir(joined)) {
        std::string_view spelled = it->second.path;
        rel[i] = std::string(spelled.substr(spelled.size() - lastLen(spelled)));
        cur = it->second.path;
        continue;
      }
      known_[folded] = spelling{joined, cur};
      cur = std::move(joined);
    }
    return rel;
  }

 private:
  static bool isRealDir(const std::string& p) {
    auto st = platform::lstat(p);
    return st && st->isDir();
  }
  // The length of the last element of a joined path.
  size_t lastLen(std::string_view p) const {
    size_t sep = p.find_last_of(ctx_.flavour == pathFlavour::windows ? "\\/" : "/");
    return sep == std::string_view::npos ? p.size() : p.size() - sep - 1;
  }

  const saveContext& ctx_;
  std::unordered_map<std::string, spelling> known_;
};

}  // namespace

void unifyNewDirSpelling(const saveContext& ctx, saveScan& scan) {
  unifier u(ctx);
  std::vector<const plannedFile*> all;
  for (const auto& [key, f] : scan.planned) all.push_back(&f);
  for (const plannedFile& f : scan.dups) all.push_back(&f);
  std::stable_sort(all.begin(), all.end(), [](const plannedFile* a, const plannedFile* b) { return a->name < b->name; });
  for (const plannedFile* f : all) (void)u.step(*f);

  std::map<std::string, plannedFile> rekeyed;
  for (auto& [key, f] : scan.planned) {
    f.rel = u.step(f);
    std::string dest = appendParts(ctx.flavour, f.root.path, f.rel);
    std::optional<std::string> name = ctx.archiveName(dest);
    std::string newKey = name ? *name : f.name;
    rekeyed.emplace(std::move(newKey), std::move(f));
  }
  scan.planned = std::move(rekeyed);
  scan.dups.clear();
}

}  // namespace kiv
