#include "saves/archive/pack.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/sha256.h"
#include "base/work_pool.h"
#include "platform/cpu.h"
#include "platform/page_cache.h"
#include "saves/archive/fingerprint.h"
#include "saves/archive/gzip.h"
#include "saves/archive/names.h"
#include "saves/archive/spares.h"
#include "saves/archive/tar_writer.h"
#include "saves/locations/paths.h"

namespace kiv {

namespace {

// Hashes files[begin, end) on the pool, a few files to a task; each result
// lands in its own slot, so the order of completion doesn't matter.
void hashBatch(WorkPool& pool, const std::vector<saveFile>& files, size_t begin, size_t end,
               std::vector<Result<hashedFile>>& out) {
  constexpr size_t kPerTask = 8;
  std::atomic<size_t> left{end - begin};
  for (size_t from = begin; from < end; from += kPerTask) {
    pool.submit([&, from, to = std::min(end, from + kPerTask)] {
      for (size_t i = from; i < to; i++) out[i - begin] = hashSaveFile(files[i].path, maxLocalFileBytes);
      left.fetch_sub(to - from, std::memory_order_release);
    });
  }
  pool.waitUntil([&] { return left.load(std::memory_order_acquire) == 0; });
}

}  // namespace

Result<localScan> scanLocal(std::vector<saveFile> files) {
  if (files.size() > maxSaveFiles) return fail(errorf("more than %d save files", maxSaveFiles));
  std::vector<namedHash> pairs;
  pairs.reserve(files.size());
  int64_t total = 0;
  // Files are hashed in parallel a batch at a time and their results taken
  // in list order, so the first failure and the total are those of a walk
  // through the list; a batch bounds how far reading runs ahead of them.
  constexpr size_t kBatch = 256;
  std::vector<Result<hashedFile>> hashed(kBatch);
  WorkPool pool(std::min(platform::usableThreads(), 8));
  for (size_t begin = 0; begin < files.size(); begin += kBatch) {
    size_t end = std::min(files.size(), begin + kBatch);
    hashBatch(pool, files, begin, end, hashed);
    for (size_t i = begin; i < end; i++) {
      auto& h = hashed[i - begin];
      if (!h) return fail(errorf("read save file %s: %w", files[i].path, h.error()));
      total += h->bytes;
      if (total > maxLocalTotalBytes) {
        return fail(errorf("save files exceed %d bytes in total", maxLocalTotalBytes));
      }
      pairs.emplace_back(files[i].name, std::move(h->sha));
    }
  }
  localScan out;
  out.fp = contentFP(std::move(pairs));
  out.count = files.size();
  out.files = std::move(files);
  return out;
}

Error windowsUploadNames(const std::vector<saveFile>& files) {
  std::unordered_map<std::string, size_t> lowered;
  for (size_t i = 0; i < files.size(); i++) {
    const saveFile& f = files[i];
    size_t slash = f.name.find('/');
    std::string_view rest = slash == std::string::npos ? std::string_view() : std::string_view(f.name).substr(slash + 1);
    for (size_t start = 0; slash != std::string::npos;) {
      size_t next = rest.find('/', start);
      std::string_view part = rest.substr(start, next == std::string_view::npos ? next : next - start);
      if (std::string why = windowsNameProblem(part); !why.empty()) {
        return errorf("can't upload %s: %q %s, which Windows can't restore; nothing was uploaded (rename or move it)",
                      f.path, part, why);
      }
      if (next == std::string_view::npos) break;
      start = next + 1;
    }
    auto [it, fresh] = lowered.try_emplace(unicodeLower(f.name), i);
    if (!fresh) {
      return errorf(
          "can't upload both %s and %s: their names differ only in upper/lower case, which Windows can't restore as "
          "two files; nothing was uploaded (rename one)",
          files[it->second].path, f.path);
    }
  }
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const saveFile& f : files) {
    std::string p = f.path;
    std::replace(p.begin(), p.end(), '\\', '/');
    paths.push_back(std::move(p));
  }
  if (auto clash = foldedTreeClash(paths)) {
    return errorf(
        "can't upload both %s and %s: Windows sees the first as a folder of the second (names differ only in "
        "upper/lower case), so it can't restore both; nothing was uploaded (rename one)",
        files[clash->first].path, files[clash->second].path);
  }
  return {};
}

namespace {

// Name and count checks, before any file is opened.
Error checkUploadNames(const std::vector<saveFile>& files) {
  if (files.size() > maxUploadFiles) {
    return errorf("too many save files to upload: %d (the limit is %d)", files.size(), maxUploadFiles);
  }
  size_t nameBytes = 0, records = 0;
  for (const saveFile& f : files) {
    if (std::string why = memberNameProblem(f.name); !why.empty()) {
      return errorf("can't upload %s: its name %s, so no kiv client could restore it; nothing was uploaded (rename or move it)",
                    f.path, why);
    }
    if (f.name.size() > maxArchiveNameBytes) {
      return errorf("save file name longer than %d bytes: %s", maxArchiveNameBytes, f.name);
    }
    nameBytes += f.name.size();
    records += f.name.size() > 100 ? 2 : 1;
    if (nameBytes > maxUploadNameBytes) {
      return errorf("the save file names total more than %d bytes (the limit is %d MiB of names per upload); nothing was uploaded",
                    maxUploadNameBytes, maxUploadNameBytes >> 20);
    }
  }
  if (records > maxUploadRecords) {
    return errorf("too many save files to upload: %d archive records (the limit is %d)", records, maxUploadRecords);
  }
  return {};
}

// Files up to this size are read whole by a worker, ahead of the packing;
// larger ones are streamed through in pieces of this size.
constexpr int64_t kReadWhole = 256 * 1024;
// How many files are opened ahead of the one being packed: enough to hide
// the opening of small files, at most 32 MiB of data read ahead.
constexpr size_t kAhead = 128;
constexpr size_t kPerTask = 8;

// One file as a worker found it: opened and, when small enough, read (up to
// one byte past its size) and hashed; a larger one is left open.
struct readFile {
  std::atomic<bool> done{false};
  Error openErr;
  int64_t size = 0;
  std::optional<platform::File> file;
  std::vector<uint8_t> data;
  Error readErr;
  std::string sha;  // of data, when it holds exactly size bytes
};

// The buffers that small files are read into, each used again for a later
// file (and grown when that one is larger): memory given back to the system
// and taken again costs more than reading into it. At most kAhead files
// are read ahead, so that many buffers at most are in use.
using readBuffers = Spares<std::vector<uint8_t>>;

void readAhead(const std::string& path, readFile& r, readBuffers& buffers) {
  auto opened = openSaveFile(path);
  if (!opened) {
    r.openErr = opened.error();
    return;
  }
  r.size = opened->info.size;
  if (r.size > maxUploadFileBytes) return;  // refused before anything is read
  if (r.size > kReadWhole) {
    r.file = std::move(opened->file);
    return;
  }
  r.data = buffers.take();
  r.data.resize(static_cast<size_t>(r.size) + 1);
  size_t got = 0;
  while (got < r.data.size()) {
    auto n = opened->file.read(std::span<char>(reinterpret_cast<char*>(r.data.data()) + got, r.data.size() - got));
    if (!n) {
      r.readErr = n.error();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  r.data.resize(got);
  opened->file.close().ignore();  // a read-only handle has nothing left to lose
  if (!r.readErr && got == static_cast<size_t>(r.size)) r.sha = hexDigest(sha256(r.data.data(), got));
}

// Copies up to limit bytes of the file into the tar writer while the pool
// hashes each piece; returns the number of bytes copied. The file's bytes
// go to the compressor on this thread in order, so the archive does not
// depend on the threads.
Result<int64_t> copyAndHash(platform::File& file, TarWriter& tar, int64_t limit, Sha256& h, bool& refused,
                            WorkPool& pool) {
  std::vector<char> bufs[2] = {std::vector<char>(kReadWhole), std::vector<char>(kReadWhole)};
  std::atomic<bool> hashed{true};
  // The other buffer's hash must be done before that buffer is reused, and
  // the hash is fed in file order.
  auto waitHash = [&] { pool.waitUntil([&] { return hashed.load(std::memory_order_acquire); }); };
  int64_t total = 0;
  refused = false;
  for (int which = 0; total < limit; which ^= 1) {
    std::vector<char>& buf = bufs[which];
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - total));
    auto got = file.read(std::span<char>(buf.data(), want));
    if (!got) {
      waitHash();
      return fail(got.error());
    }
    if (*got == 0) break;
    size_t n = *got;
    waitHash();
    hashed.store(false);
    auto hash = [&h, &buf, &hashed, n] {
      h.update(buf.data(), n);
      hashed.store(true, std::memory_order_release);
    };
    if (pool.threads() > 1) {
      pool.submitAhead(hash);
    } else {
      hash();
    }
    total += static_cast<int64_t>(n);
    if (Error err = tar.write(reinterpret_cast<const uint8_t*>(buf.data()), n)) {
      waitHash();
      if (err == errTarWriteTooLong) {
        refused = true;
        return total;
      }
      return fail(err);
    }
  }
  waitHash();
  return total;
}

// The archive's buffer, hashed by a thread of its own as it fills, so that
// the hash of the whole archive is ready soon after its last bytes instead
// of taking a serial pass after them. The buffer is reserved at the
// allowance, which no write exceeds, so it never moves while the thread
// reads what was written before. Between hashes the thread also has the
// OS give memory to the buffer a little ahead of the writes, which would
// otherwise wait for it on the packing thread.
class hashedCap final : public ByteWriter {
 public:
  hashedCap(int64_t allowance, bool aside) : cap_(allowance), room_(static_cast<size_t>(allowance)) {
    cap_.buf.reserve(room_);
    base_ = cap_.buf.data();
    if (aside) hasher_ = std::thread([this] { run(); });
  }
  ~hashedCap() override { stop(); }
  hashedCap(const hashedCap&) = delete;
  hashedCap& operator=(const hashedCap&) = delete;

  Error write(const uint8_t* p, size_t n) override {
    KIV_TRY(cap_.write(p, n));
    if (hasher_.joinable()) {
      std::lock_guard lock(mu_);
      written_ = cap_.buf.size();
      more_.notify_one();
    }
    return {};
  }

  // The archive and the hex SHA-256 of its bytes; the last use.
  std::pair<std::vector<uint8_t>, std::string> finish() {
    stop();
    h_.update(cap_.buf.data() + hashed_, cap_.buf.size() - hashed_);
    hashed_ = cap_.buf.size();
    return {std::move(cap_.buf), hexDigest(h_.finish())};
  }

 private:
  size_t wanted() const { return platform::prefaultTarget(written_, room_); }
  void run() {
    constexpr size_t kStep = 256 * 1024;
    size_t ready = 0;  // the buffer's memory is there below this
    std::unique_lock lock(mu_);
    for (;;) {
      more_.wait(lock, [&] { return written_ > hashed_ || stopping_ || ready < wanted(); });
      if (written_ > hashed_) {
        size_t from = hashed_, to = written_;
        lock.unlock();
        h_.update(base_ + from, to - from);
        lock.lock();
        hashed_ = to;
      } else if (stopping_) {
        return;
      } else {
        ready = std::max(ready, written_);
        size_t n = std::min(kStep, wanted() - ready);
        lock.unlock();
        platform::prefaultForWriting(const_cast<uint8_t*>(base_) + ready, n);
        lock.lock();
        ready += n;
      }
    }
  }
  void stop() {
    if (!hasher_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      more_.notify_one();
    }
    hasher_.join();
  }

  capWriter cap_;
  const size_t room_;
  const uint8_t* base_ = nullptr;
  Sha256 h_;
  std::mutex mu_;
  std::condition_variable more_;
  size_t written_ = 0, hashed_ = 0;  // guarded by mu_ while the thread runs
  bool stopping_ = false;
  std::thread hasher_;
};

// The allowance is maxCompressedBytes except in the benchmark.
Error tooLarge(const Error& err, int64_t allowance) {
  if (is(err, errCompressedTooLarge)) return errorf("%w (%d bytes)", errCompressedTooLarge, allowance);
  return err;
}

}  // namespace

Result<packedSave> packSavesWithin(const std::vector<saveFile>& files, int64_t allowance, int threads) {
  if (files.empty()) return packedSave{};
  if (Error err = checkUploadNames(files)) return fail(err);
  if (threads <= 0) threads = platform::usableThreads();

  // Workers open, read and hash the files a little ahead of this thread,
  // which puts them into the archive in order and judges each one in turn:
  // the first failing file decides the error, as in a walk through the list.
  // The pool is declared after what its tasks fill in, so that it is joined
  // before that goes away.
  std::vector<readFile> read(files.size());
  readBuffers buffers;
  WorkPool pool(threads);
  hashedCap cap(allowance, threads > 1);
  GzipWriter gz(cap, &pool);
  TarWriter tar(gz);
  // A file's failure is reported as of the compressed output up to it:
  // what would not have fitted before it comes first.
  auto failAt = [&](Error err) -> Error {
    if (Error settled = gz.settle()) return tooLarge(settled, allowance);
    return err;
  };
  size_t next = 0;
  std::vector<namedHash> pairs;
  pairs.reserve(files.size());
  int64_t total = 0;
  for (size_t i = 0; i < files.size(); i++) {
    // A few files to a task, to keep the handing out cheap; ahead of the
    // compression, since this thread waits for them.
    for (; next < files.size() && next < i + kAhead; next += kPerTask) {
      pool.submitAhead([&files, &read, &buffers, from = next, to = std::min(files.size(), next + kPerTask)] {
        for (size_t k = from; k < to; k++) {
          readAhead(files[k].path, read[k], buffers);
          read[k].done.store(true, std::memory_order_release);
        }
      });
    }
    const saveFile& f = files[i];
    readFile& r = read[i];
    pool.waitUntil([&r] { return r.done.load(std::memory_order_acquire); });
    if (r.openErr) return fail(failAt(errorf("read save file %s: %w", f.path, r.openErr)));
    if (r.size > maxUploadFileBytes) {
      return fail(failAt(errorf("save file %s is too large to upload (%d bytes; the limit is %d)", f.path, r.size,
                                maxUploadFileBytes)));
    }
    total += r.size;
    if (total > maxUploadTotalBytes) {
      return fail(failAt(errorf("save files exceed %d bytes in total, too much to upload", maxUploadTotalBytes)));
    }
    if (Error err = tar.writeHeader(f.name, static_cast<uint64_t>(r.size))) return fail(tooLarge(err, allowance));
    std::string sha;
    bool changed = false;
    if (r.file) {
      Sha256 h;
      bool refused = false;
      auto copied = copyAndHash(*r.file, tar, r.size + 1, h, refused, pool);
      r.file->close().ignore();  // read-only
      r.file.reset();
      if (!copied) {
        if (is(copied.error(), errCompressedTooLarge)) return fail(tooLarge(copied.error(), allowance));
        return fail(failAt(errorf("read save file %s: %w", f.path, copied.error())));
      }
      changed = refused || *copied != r.size;
      sha = hexDigest(h.finish());
    } else {
      size_t n = std::min(r.data.size(), static_cast<size_t>(r.size));
      if (Error err = tar.write(r.data.data(), n)) return fail(tooLarge(err, allowance));
      if (r.readErr) return fail(failAt(errorf("read save file %s: %w", f.path, r.readErr)));
      changed = r.data.size() != static_cast<size_t>(r.size);
      sha = std::move(r.sha);
      r.data.clear();
      buffers.give(std::move(r.data));
    }
    if (changed) return fail(failAt(errorf("save file %s changed while it was packed; try again", f.path)));
    pairs.emplace_back(f.name, std::move(sha));
  }
  if (Error err = tar.close()) return fail(tooLarge(err, allowance));
  if (Error err = gz.close()) return fail(tooLarge(err, allowance));

  packedSave out;
  std::tie(out.archive, out.sha) = cap.finish();
  out.fp = contentFP(std::move(pairs));
  out.count = files.size();
  return out;
}

Result<packedSave> packSaves(const std::vector<saveFile>& files) { return packSavesWithin(files, maxCompressedBytes, 0); }

}  // namespace kiv
