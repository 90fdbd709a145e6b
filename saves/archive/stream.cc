/*
 * Moves bytes between readers and writers and absorbs short reads. AheadReader pairs a producer
 * with a consumer: its thread takes an empty buffer from one queue, fills it from the wrapped
 * reader and passes it through the other, and read() drains it and hands it back. One mutex guards
 * both queues and the end state.
 */
#include "saves/archive/stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace kiv {

Error readFull(ByteReader& r, std::span<uint8_t> buf, bool* gotNone) {
  size_t got = 0;
  if (gotNone) *gotNone = false;
  while (got < buf.size()) {
    KIV_ASSIGN(size_t n, r.read(buf.subspan(got)));
    if (n == 0) {
      // Only an end before the first byte can be a proper one; after 3 of 512 bytes it is a
      // truncation, even with gotNone.
      if (got == 0 && gotNone) {
        *gotNone = true;
        return {};
      }
      return errUnexpectedEOF;
    }
    got += n;
  }
  return {};
}

Error copyExact(ByteReader& r, ByteWriter& w, uint64_t n) {
  uint8_t buf[64 * 1024];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
    KIV_ASSIGN(size_t got, r.read(std::span<uint8_t>(buf, want)));
    if (got == 0) return errUnexpectedEOF;
    KIV_TRY(w.write(buf, got));
    n -= got;
  }
  return {};
}

struct AheadReader::State {
  ByteReader& r;
  std::mutex mu;
  std::condition_variable changed;  // a buffer filled or freed, or stopping
  struct piece {
    std::vector<uint8_t> bytes;  // kBuffer long, of which len hold data
    size_t len = 0;
  };
  std::deque<piece> full, free;
  Error failed;       // after the full buffers
  bool ended = false;  // likewise
  bool stopping = false;
  size_t pos = 0;  // into full.front()
  std::thread producer;

  explicit State(ByteReader& reader) : r(reader) {
    for (size_t i = 0; i < kBuffers; i++) free.emplace_back();
  }

  void produce() {
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !free.empty(); });
      if (stopping) return;
      piece p = std::move(free.front());
      free.pop_front();
      // Reading unlocked lets the consumer drain full buffers meanwhile; p is in neither queue, so
      // only this thread touches it.
      lock.unlock();
      p.bytes.resize(kBuffer);
      auto n = r.read(p.bytes);
      lock.lock();
      if (!n) {
        failed = n.error();
      } else if (*n == 0) {
        ended = true;
      } else {
        p.len = *n;
        full.push_back(std::move(p));
      }
      changed.notify_all();
      if (failed || ended) return;
    }
  }
};

AheadReader::AheadReader(ByteReader& r) : s_(std::make_unique<State>(r)) {
  s_->producer = std::thread([s = s_.get()] { s->produce(); });
}

AheadReader::~AheadReader() {
  {
    // Set under the mutex, or the producer could test the flag, miss the notify and sleep on,
    // hanging the join.
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->changed.notify_all();
  s_->producer.join();
}

Result<size_t> AheadReader::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  State& s = *s_;
  std::unique_lock lock(s.mu);
  s.changed.wait(lock, [&] { return !s.full.empty() || s.failed || s.ended; });
  // Queued data goes out before a failure or the end; both stay set, so later calls repeat them.
  if (s.full.empty()) {
    if (s.failed) return fail(s.failed);
    return size_t{0};
  }
  State::piece& front = s.full.front();
  size_t n = std::min(buf.size(), front.len - s.pos);
  std::memcpy(buf.data(), front.bytes.data() + s.pos, n);
  s.pos += n;
  // A partly used piece stays in front: a first read of 512 bytes just moves pos to 512.
  if (s.pos == front.len) {
    s.free.push_back(std::move(front));
    s.full.pop_front();
    s.pos = 0;
    s.changed.notify_all();
  }
  return n;
}

Result<size_t> SpanReader::read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace kiv
