#include "saves/archive/pack.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/sha256.h"
#include "saves/archive/fingerprint.h"
#include "saves/archive/gzip.h"
#include "saves/archive/names.h"
#include "saves/archive/tar_writer.h"
#include "saves/locations/paths.h"

namespace kiv {

namespace {

// Hashes files[begin, end) with a few threads; each result lands in its own
// slot, so the order of completion doesn't matter.
void hashBatch(const std::vector<saveFile>& files, size_t begin, size_t end, std::vector<Result<hashedFile>>& out) {
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  threads = std::min(threads, end - begin);
  std::atomic<size_t> next{begin};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < end;) out[i - begin] = hashSaveFile(files[i].path, maxLocalFileBytes);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; t++) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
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
  for (size_t begin = 0; begin < files.size(); begin += kBatch) {
    size_t end = std::min(files.size(), begin + kBatch);
    hashBatch(files, begin, end, hashed);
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

constexpr size_t kChunk = 4 << 20;

// Copies up to limit bytes of the file into the tar writer while a second
// thread hashes each chunk; returns the number of bytes copied. The file's
// bytes go through the compressor on this thread in order, so the archive
// does not depend on the threads.
Result<int64_t> copyAndHash(platform::File& file, TarWriter& tar, int64_t limit, Sha256& h, bool& refused,
                            std::vector<char> (&bufs)[2]) {
  std::future<void> hashing;
  int64_t total = 0;
  refused = false;
  for (int which = 0; total < limit; which ^= 1) {
    std::vector<char>& buf = bufs[which];
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - total));
    auto got = file.read(std::span<char>(buf.data(), want));
    if (!got) {
      if (hashing.valid()) hashing.wait();
      return fail(got.error());
    }
    if (*got == 0) break;
    size_t n = *got;
    // The other buffer's hash must be done before that buffer is reused, and
    // the hash is fed in file order.
    if (hashing.valid()) hashing.wait();
    hashing = std::async(std::launch::async, [&h, &buf, n] { h.update(buf.data(), n); });
    total += static_cast<int64_t>(n);
    if (Error err = tar.write(reinterpret_cast<const uint8_t*>(buf.data()), n)) {
      hashing.wait();
      if (err == errTarWriteTooLong) {
        refused = true;
        return total;
      }
      return fail(err);
    }
  }
  if (hashing.valid()) hashing.wait();
  return total;
}

// The allowance is maxCompressedBytes except in the benchmark.
Error tooLarge(const Error& err, int64_t allowance) {
  if (is(err, errCompressedTooLarge)) return errorf("%w (%d bytes)", errCompressedTooLarge, allowance);
  return err;
}

}  // namespace

Result<packedSave> packSavesWithin(const std::vector<saveFile>& files, int64_t allowance) {
  if (files.empty()) return packedSave{};
  if (Error err = checkUploadNames(files)) return fail(err);

  capWriter cap(allowance);
  GzipWriter gz(cap);
  TarWriter tar(gz);
  std::vector<namedHash> pairs;
  pairs.reserve(files.size());
  std::vector<char> bufs[2] = {std::vector<char>(kChunk), std::vector<char>(kChunk)};
  int64_t total = 0;
  for (const saveFile& f : files) {
    auto opened = openSaveFile(f.path);
    if (!opened) return fail(errorf("read save file %s: %w", f.path, opened.error()));
    int64_t size = opened->info.size;
    if (size > maxUploadFileBytes) {
      return fail(errorf("save file %s is too large to upload (%d bytes; the limit is %d)", f.path, size,
                         maxUploadFileBytes));
    }
    total += size;
    if (total > maxUploadTotalBytes) {
      return fail(errorf("save files exceed %d bytes in total, too much to upload", maxUploadTotalBytes));
    }
    if (Error err = tar.writeHeader(f.name, static_cast<uint64_t>(size))) return fail(tooLarge(err, allowance));
    Sha256 h;
    bool refused = false;
    auto copied = copyAndHash(opened->file, tar, size + 1, h, refused, bufs);
    Error closeErr = opened->file.close();
    if (!copied) {
      if (is(copied.error(), errCompressedTooLarge)) return fail(tooLarge(copied.error(), allowance));
      return fail(errorf("read save file %s: %w", f.path, copied.error()));
    }
    if (refused || *copied != size) return fail(errorf("save file %s changed while it was packed; try again", f.path));
    closeErr.ignore();  // a read-only handle has nothing left to lose
    pairs.emplace_back(f.name, hexDigest(h.finish()));
  }
  if (Error err = tar.close()) return fail(tooLarge(err, allowance));
  if (Error err = gz.close()) return fail(tooLarge(err, allowance));

  packedSave out;
  out.archive = std::move(cap.buf);
  out.sha = sha256Bytes(std::string_view(reinterpret_cast<const char*>(out.archive.data()), out.archive.size()));
  out.fp = contentFP(std::move(pairs));
  out.count = files.size();
  return out;
}

Result<packedSave> packSaves(const std::vector<saveFile>& files) { return packSavesWithin(files, maxCompressedBytes); }

}  // namespace kiv
