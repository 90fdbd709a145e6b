#include "publish/file_io.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "platform/folders.h"
#include "platform/page_cache.h"

namespace kiv::fileio {
namespace {

constexpr size_t kChunk = size_t{4} << 20;
// Buffers in flight between the caller and the writer thread.
constexpr size_t kInFlight = 4;

// Writes go to the OS in steps of this size.
constexpr size_t kWriteStep = size_t{256} << 10;

const Error errCancelled = newError("output abandoned");

Error writeAll(platform::File& f, std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), kWriteStep);
    KIV_TRY(f.write(std::string_view(reinterpret_cast<const char*>(data.data()), n)));
    data = data.subspan(n);
  }
  return {};
}

// Closes f and returns the size the file system reports for it.
Result<int64_t> closeFile(platform::File& f) {
  auto info = f.stat();
  int64_t size = info ? info->size : 0;
  KIV_TRY(f.close());
  return size;
}

}  // namespace

Error writeWhole(const std::string& path, std::span<const uint8_t> data, uint32_t perm) {
  KIV_ASSIGN(auto file, OutputFile::createTemp(path, perm));
  KIV_TRY(file->write(data));
  return file->commit();
}

// The hand-off between the caller and the writer thread: full buffers go
// to the thread, empty ones come back.
struct OutputFile::Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> full, spare;
  std::vector<uint8_t> cur;
  bool done = false;
  std::atomic<bool> cancelled{false};
  Error err;  // the first write error
  std::thread worker;
  std::string recycled;  // the file whose pages the new ones take, if any
  int64_t written = 0;

  void run(platform::File& f) {
    for (;;) {
      std::vector<uint8_t> buf;
      bool skip;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !full.empty() || done; });
        if (full.empty()) return;
        buf = std::move(full.front());
        full.pop_front();
        skip = err || cancelled;
      }
      const bool recycle = !skip && !recycled.empty();
      if (recycle) platform::dropCachedPages(recycled, written, static_cast<int64_t>(buf.size()));
      Error e = skip ? Error() : writeAll(f, buf);
      // A file system may write the new file out when it replaces another
      // (ext4 does, in the rename): started now, that write runs beside
      // the rest of the work instead of after it.
      if (recycle && !e) f.startWritingOut(written, static_cast<int64_t>(buf.size()));
      written += static_cast<int64_t>(buf.size());
      buf.clear();
      std::lock_guard lock(mu);
      if (e && !err) err = e;
      spare.push_back(std::move(buf));
      cv.notify_all();
    }
  }

  // Queues cur, waiting while too many buffers are in flight.
  Error push() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return full.size() < kInFlight || err; });
    if (err) return err;
    full.push_back(std::move(cur));
    if (!spare.empty()) {
      cur = std::move(spare.front());
      spare.pop_front();
    } else {
      cur = {};
    }
    cur.reserve(kChunk);
    cv.notify_all();
    return {};
  }
};

OutputFile::OutputFile(localfs::TempFile temp, std::string finalPath, bool special,
                       std::optional<platform::fileID> replaced)
    : file_(std::move(temp.file)),
      path_(std::move(temp.path)),
      finalPath_(std::move(finalPath)),
      guard_(std::move(temp.guard)),
      special_(special),
      replaced_(replaced),
      pipe_(std::make_unique<Pipe>()) {
  pipe_->cur.reserve(kChunk);
  pipe_->worker = std::thread([this] { pipe_->run(file_); });
}

Result<std::unique_ptr<OutputFile>> OutputFile::createTemp(const std::string& finalPath, uint32_t perm) {
  // The result takes the place of what writing into finalPath would have
  // changed: through a link, the file it points to; and a file that is
  // there already keeps its permission bits (an executable stays one).
  std::string target = finalPath;
  if (auto li = platform::lstat(finalPath); li && li->isSymlink()) {
    if (auto real = platform::realPath(finalPath)) target = *real;
  }
  std::optional<uint32_t> keep;
  auto fi = platform::stat(target);
  if (fi && fi->isRegular()) keep = fi->perm;
  // A FIFO or a device is written into, never replaced: renaming over
  // /dev/null would put a file in its place. Its folder may be no place
  // for a file of the output's size (/dev), so the bytes wait elsewhere.
  const bool special = fi && !fi->isRegular() && !fi->isDir();
  std::string dir = special ? platform::tempDir() : nativepath::dir(target);
  KIV_ASSIGN(localfs::TempFile temp, localfs::createTemp(dir, keep.value_or(perm)));
  std::optional<platform::fileID> replaced;
  if (keep) replaced = fi->id;
  auto out = std::unique_ptr<OutputFile>(new OutputFile(std::move(temp), target, special, replaced));
  // The creation mode passed through the umask; the kept bits are set as
  // they were.
  if (keep) KIV_TRY(out->file_.chmod(*keep));
  return out;
}

OutputFile::~OutputFile() {
  if (!closed_) close().ignore();
  if (!committed_) platform::removeFile(path_).ignore();
}

bool OutputFile::mayReplaceAnyOf(std::span<const std::string> reading) const {
  if (!replaced_) return false;
  for (const std::string& path : reading) {
    auto fi = platform::stat(path);
    if (!fi || fi->id == *replaced_) return true;
  }
  return false;
}

void OutputFile::recycleReplaced(std::span<const std::string> reading) {
  if (!replaced_ || mayReplaceAnyOf(reading)) return;
  // The writer thread reads this only once a buffer is handed to it.
  std::lock_guard lock(pipe_->mu);
  pipe_->recycled = finalPath_;
}

Error OutputFile::write(vuduz::Bytes data) {
  Pipe& p = *pipe_;
  while (!data.empty()) {
    if (p.cancelled) return errCancelled;
    size_t room = kChunk - p.cur.size();
    size_t n = std::min(room, data.size());
    p.cur.insert(p.cur.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    if (p.cur.size() == kChunk) KIV_TRY(p.push());
  }
  return {};
}

void OutputFile::cancel() { pipe_->cancelled = true; }

Error OutputFile::close() {
  if (closed_) return {};
  closed_ = true;
  Pipe& p = *pipe_;
  Error err;
  if (!p.cur.empty() && !p.cancelled) err = p.push();
  {
    std::lock_guard lock(p.mu);
    p.done = true;
    p.cv.notify_all();
  }
  p.worker.join();
  if (!err) err = p.err;
  auto size = closeFile(file_);
  if (!size) return err ? err : size.error();
  size_ = *size;
  return err;
}

Error OutputFile::commit() {
  KIV_TRY(close());
  if (special_) {
    KIV_TRY(copyToSpecial());
    KIV_TRY(platform::removeFile(path_));
  } else {
    KIV_TRY(platform::rename(path_, finalPath_, platform::kMoveReplaceExisting));
  }
  committed_ = true;
  return {};
}

Error OutputFile::copyToSpecial() {
  KIV_ASSIGN(platform::File in, platform::openFile(path_, {}));
  KIV_ASSIGN(platform::File dst, platform::openFile(finalPath_, {.access = platform::Access::writeOnly}));
  std::vector<char> buf(kWriteStep);
  for (;;) {
    KIV_ASSIGN(size_t n, in.read(buf));
    if (n == 0) break;
    KIV_TRY(dst.write(std::string_view(buf.data(), n)));
  }
  return dst.close();
}

}  // namespace kiv::fileio
