#include "publish/file_io.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/path.h"

namespace kiv::fileio {
namespace {

constexpr size_t kChunk = size_t{4} << 20;
// Buffers in flight between the caller and the writer thread.
constexpr size_t kInFlight = 4;

const Error errCancelled = newError("output abandoned");

}  // namespace

MappedFile::MappedFile(MappedFile&& o) noexcept
    : addr_(o.addr_), len_(o.len_), mapping_(o.mapping_), copy_(std::move(o.copy_)) {
  o.addr_ = nullptr;
  o.len_ = 0;
  o.mapping_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    close();
    std::swap(addr_, o.addr_);
    std::swap(len_, o.len_);
    std::swap(mapping_, o.mapping_);
    copy_ = std::move(o.copy_);
  }
  return *this;
}

MappedFile::~MappedFile() { close(); }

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

  void run(intptr_t h, const std::string& path) {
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
      Error e = skip ? Error() : backend::writeAll(h, path, buf);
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

OutputFile::OutputFile(intptr_t handle, std::string path, std::string finalPath)
    : handle_(handle), path_(std::move(path)), finalPath_(std::move(finalPath)), pipe_(std::make_unique<Pipe>()) {
  pipe_->cur.reserve(kChunk);
  pipe_->worker = std::thread([this] { pipe_->run(handle_, path_); });
}

Result<std::unique_ptr<OutputFile>> OutputFile::create(const std::string& path, uint32_t perm) {
  KIV_ASSIGN(intptr_t h, backend::createFile(path, perm, false));
  return std::unique_ptr<OutputFile>(new OutputFile(h, path, ""));
}

Result<std::unique_ptr<OutputFile>> OutputFile::createTemp(const std::string& finalPath, uint32_t perm) {
  std::string dir = nativepath::dir(finalPath);
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    std::string tmp = nativepath::join(dir, sprintf(".kiv-%08x%08x.tmp", rd(), rd()));
    auto h = backend::createFile(tmp, perm, true);
    if (h) return std::unique_ptr<OutputFile>(new OutputFile(*h, tmp, finalPath));
    if (attempt == 3) return fail(h.error());
  }
}

OutputFile::~OutputFile() {
  if (!closed_) close().ignore();
  if (!finalPath_.empty() && !committed_) backend::removeFile(path_);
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
  auto size = backend::closeFile(handle_, path_);
  if (!size) return err ? err : size.error();
  size_ = *size;
  return err;
}

Error OutputFile::commit() {
  KIV_TRY(close());
  KIV_TRY(backend::renameFile(path_, finalPath_));
  committed_ = true;
  return {};
}

}  // namespace kiv::fileio
