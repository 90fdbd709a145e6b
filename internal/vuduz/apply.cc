#include "internal/vuduz/apply.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/format.h"

namespace kiv::vuduz {
namespace {

// Passes every byte to the destination, then to the running hash.
class HashingWriter final : public Writer {
 public:
  explicit HashingWriter(Writer& dst) : dst_(dst) {}
  Error write(Bytes data) override {
    while (!data.empty()) {
      Bytes part = data.first(std::min(data.size(), teeSlice));
      KIV_TRY(dst_.write(part));
      h_.update(part.data(), part.size());
      data = data.subspan(part.size());
    }
    return {};
  }
  Digest finish() { return h_.finish(); }

 private:
  Writer& dst_;
  Sha256 h_;
};

// Hashes, on a thread of its own, ranges of memory that stay valid until
// finish(): the output of an apply whose source and patch are in memory is
// nothing but such ranges, so the hash needs no copy of it. Ranges are
// handed over in batches, to keep the locking rare.
class HashAside {
 public:
  HashAside() : thread_([this] { run(); }) {}
  ~HashAside() { stop(); }
  void add(Bytes b) {
    if (b.empty()) return;
    batch_.push_back(b);
    batched_ += b.size();
    if (batched_ >= kBatch) hand();
  }
  // The hash of everything added.
  Digest finish() {
    hand();
    stop();
    return h_.finish();
  }

 private:
  static constexpr size_t kBatch = 1 << 20;
  void hand() {
    if (batch_.empty()) return;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(batch_));
    }
    cv_.notify_one();
    batch_ = {};
    batched_ = 0;
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<Bytes> ranges = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      for (Bytes b : ranges) h_.update(b.data(), b.size());
      lock.lock();
    }
  }

  Sha256 h_;
  std::vector<Bytes> batch_;
  size_t batched_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<Bytes>> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

// Writes to the destination and hands what was written to HashAside: the
// output of an apply whose source and patch are both in memory. A long
// literal or copy (an unrelated target is one literal) goes over in slices,
// so that the hash runs beside its writing rather than after it.
class AsideWriter final : public Writer {
 public:
  explicit AsideWriter(Writer& dst) : dst_(dst) {}
  Error write(Bytes data) override {
    while (!data.empty()) {
      Bytes part = data.first(std::min(data.size(), teeSlice));
      KIV_TRY(dst_.write(part));
      hash_.add(part);
      data = data.subspan(part.size());
    }
    return {};
  }
  Digest finish() { return hash_.finish(); }

 private:
  Writer& dst_;
  HashAside hash_;
};

// The operations of pr written to out, copies made by copy(offset, length).
template <class Out, class Copy>
ApplyResult applyOps(PatchReader& pr, Out& out, Copy copy) {
  const PatchHeader& h = pr.header();
  Op op;
  for (;;) {
    Error err = pr.Next(op);
    if (err == errEOF) {
      Digest got = out.finish();
      if (got != h.TargetHash) {
        return {got, errorf("target hash mismatch after apply: produced %x, patch expects %x", got, h.TargetHash)};
      }
      return {got, {}};
    }
    if (err) return {{}, errorf("decode op: %w", err)};
    switch (op.Type) {
      case opCopy:
        if (Error e = copy(op.SourceOffset, op.Length)) return {{}, e};
        break;
      case opLiteral:
        if (Error e = out.write(op.Data)) return {{}, errorf("write literal: %w", e)};
        break;
      default:
        return {{}, errorf("unknown op type 0x%02x", op.Type)};
    }
  }
}

}  // namespace

Error copyFromSource(Writer& w, ReaderAt& src, uint64_t off, uint64_t length, std::vector<uint8_t>* buf) {
  std::vector<uint8_t> local;
  if (!buf) buf = &local;
  buf->resize(copyBufferSize);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, copyBufferSize));
    ReadAtResult r = src.readAt(std::span(*buf).first(want), static_cast<int64_t>(off));
    if (r.n > 0) {
      if (Error err = w.write(std::span<const uint8_t>(*buf).first(r.n))) return errorf("write copy: %w", err);
      length -= r.n;
      off += r.n;
    }
    if (r.err) {
      if (r.err == errEOF && length == 0) return {};
      return errorf("read source at %d: %w", off, r.err);
    }
  }
  return {};
}

ApplyResult Apply(Writer& dst, PatchReader& pr, ReaderAt& src, const Digest& sourceHash, int threads) {
  const PatchHeader& h = pr.header();
  if (sourceHash != h.SourceHash) {
    return {{}, errorf("source hash mismatch: have %x, patch expects %x", sourceHash, h.SourceHash)};
  }
  auto* mem = dynamic_cast<readerAtFromBytes*>(&src);
  if (threads > 1 && mem && pr.inMemory()) {
    // Literals point into the patch and copies straight into the source,
    // so the hash can read the output where it lies, on its own thread.
    AsideWriter out(dst);
    const Bytes s = mem->bytes();
    return applyOps(pr, out, [&](uint64_t off, uint64_t length) -> Error {
      // What copyFromSource does, without the buffer: a read at or past the
      // end gives nothing.
      if (length == 0) return {};
      Bytes part = off < s.size() ? s.subspan(off, std::min<uint64_t>(length, s.size() - off)) : Bytes();
      if (!part.empty()) {
        if (Error e = out.write(part)) return errorf("write copy: %w", e);
        off += part.size();
        length -= part.size();
      }
      if (length > 0) return errorf("read source at %d: %w", off, errEOF);
      return {};
    });
  }
  HashingWriter out(dst);
  std::vector<uint8_t> buf(copyBufferSize);
  return applyOps(pr, out, [&](uint64_t off, uint64_t length) {
    return copyFromSource(out, src, off, length, &buf);
  });
}

}  // namespace kiv::vuduz
