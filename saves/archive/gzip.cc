#include "saves/archive/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/work_pool.h"
#include "saves/archive/spares.h"

namespace kiv {

namespace {

constexpr size_t kOutChunk = 256 * 1024;

Error zlibError(const z_stream& z, int rc, const char* what) {
  if (z.msg) return errorf("%s: %s", what, z.msg);
  return errorf("%s: zlib error %d", what, rc);
}

}  // namespace

namespace {

constexpr size_t kWindow = 32 * 1024;  // deflate's window: what a chunk may refer back to
constexpr size_t kStoredMax = 65535;   // bytes in one stored block

// One raw deflate stream, reset for every chunk.
struct Deflater {
  z_stream z{};
  bool ok = false;
  Deflater() { ok = deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Bytes as stored blocks, appended to out, which ends on a byte boundary:
// each block is its header byte, the length and its complement, the data.
void appendStored(std::span<const uint8_t> in, bool last, std::vector<uint8_t>& out) {
  size_t off = 0;
  do {
    size_t n = std::min(kStoredMax, in.size() - off);
    bool final = last && off + n == in.size();
    uint8_t head[5] = {static_cast<uint8_t>(final ? 1 : 0), static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)};
    out.insert(out.end(), head, head + 5);
    out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(off), in.begin() + static_cast<ptrdiff_t>(off + n));
    off += n;
  } while (off < in.size());
}

// A chunk is judged in pieces of this size, at fixed offsets in it.
constexpr size_t kPiece = 64 * 1024;

// Whether a piece looks like compressed or encrypted data, which deflate
// can't shrink, and only spends its time on: every byte value about
// equally common (the sum of the squared counts of the values within 1/16
// of an even spread's) and hardly a four-byte sequence met twice (of 2048
// taken 32 bytes apart, under 1/8 land on a slot of a 2^16-slot table
// that an earlier one took; random data: about 1/64). Whole numbers only,
// so that the choice, and with it the archive, is the same everywhere.
bool looksRandom(std::span<const uint8_t> p) {
  if (p.size() < kPiece) return false;
  uint32_t count[4][256] = {};  // four tables, so that the increments don't wait on each other
  for (size_t i = 0; i < p.size(); i += 4) {
    count[0][p[i]]++;
    count[1][p[i + 1]]++;
    count[2][p[i + 2]]++;
    count[3][p[i + 3]]++;
  }
  uint64_t squares = 0;
  for (int v = 0; v < 256; v++) {
    uint64_t c = uint64_t{count[0][v]} + count[1][v] + count[2][v] + count[3][v];
    squares += c * c;
  }
  const uint64_t n = p.size(), even = n * n / 256 + n;
  if (squares > even + even / 16) return false;
  uint64_t seen[65536 / 64] = {};
  size_t again = 0;
  for (size_t i = 0; i + 4 <= p.size(); i += 32) {
    uint32_t v;
    std::memcpy(&v, p.data() + i, 4);
    uint32_t slot = (v * 2654435761u) >> 16;
    uint64_t bit = uint64_t{1} << (slot % 64);
    if (seen[slot / 64] & bit) again++;
    seen[slot / 64] |= bit;
  }
  return again < p.size() / 32 / 8;
}

}  // namespace

// The writer's compressors, taken by a chunk for its compression and given
// back after: setting one up costs more than a small chunk's compression.
// (Not one per thread: a thread's own objects are destroyed when the thread
// ends, which the Windows runtime has been seen to get wrong.) Shared by the
// chunks, which may outlive the writer.
class GzipWriter::Deflaters final : public Spares<std::unique_ptr<Deflater>> {};

struct GzipWriter::Chunk {
  std::shared_ptr<Deflaters> deflaters;
  std::vector<uint8_t> in, dict, out;
  bool last = false;
  uint32_t crc = 0;
  Error err;
  std::atomic<bool> done{false};

  // Deflates `in` after `dict`: a sync flush ends every chunk but the last
  // on a byte boundary, Z_FINISH ends the last with the final block.
  void compress() {
    std::unique_ptr<Deflater> d = deflaters->take();
    if (!d) d = std::make_unique<Deflater>();
    compressWith(*d);
    if (d->ok) deflaters->give(std::move(d));
  }

  void compressWith(Deflater& d) {
    crc = static_cast<uint32_t>(crc32(0, in.data(), static_cast<uInt>(in.size())));
    if (!d.ok) {
      err = newError("gzip: can't start the compressor");
      return;
    }
    out.clear();
    // Runs of pieces that look random go in as stored blocks, the rest is
    // deflated; every run ends on a byte boundary, and the last of the
    // last chunk ends the stream.
    const size_t pieces = std::max<size_t>(1, (in.size() + kPiece - 1) / kPiece);
    std::vector<bool> random(pieces);
    for (size_t k = 0; k < pieces; k++) random[k] = looksRandom(piece(k * kPiece));
    size_t at = 0;
    bool deflated = false;
    do {
      bool stored = random[at / kPiece];
      size_t end = std::min(in.size(), at + kPiece);
      while (end < in.size() && random[end / kPiece] == stored) end = std::min(in.size(), end + kPiece);
      bool final = last && end == in.size();
      if (stored) {
        appendStored(std::span<const uint8_t>(in).subspan(at, end - at), final, out);
      } else if (!deflateRun(d, at, end, final)) {
        return;
      } else {
        deflated = true;
      }
      at = end;
    } while (at < in.size());
    // A chunk stored whole is already what this would make.
    if (deflated && !in.empty() && out.size() >= in.size()) {
      out.clear();
      appendStored(in, last, out);
    }
  }

  std::span<const uint8_t> piece(size_t at) const {
    return std::span<const uint8_t>(in).subspan(at, std::min(kPiece, in.size() - at));
  }

  // Deflates in[from, to) after the 32 KiB before it (from the chunk's
  // dictionary at the start of the chunk): a sync flush ends it on a byte
  // boundary, or Z_FINISH with the final block.
  bool deflateRun(Deflater& d, size_t from, size_t to, bool final) {
    z_stream& z = d.z;
    std::span<const uint8_t> before = from == 0 ? std::span<const uint8_t>(dict)
                                                : std::span<const uint8_t>(in).subspan(from - std::min(from, kWindow),
                                                                                       std::min(from, kWindow));
    if (deflateReset(&z) != Z_OK ||
        (!before.empty() && deflateSetDictionary(&z, before.data(), static_cast<uInt>(before.size())) != Z_OK)) {
      err = zlibError(z, Z_STREAM_ERROR, "gzip");
      return false;
    }
    size_t produced = out.size();
    // Room for the worst case and the flush marker; grown if ever short.
    out.resize(produced + deflateBound(&z, static_cast<uLong>(to - from)) + 64);
    z.next_in = const_cast<Bytef*>(in.data() + from);
    z.avail_in = static_cast<uInt>(to - from);
    for (;;) {
      z.next_out = out.data() + produced;
      z.avail_out = static_cast<uInt>(out.size() - produced);
      int rc = deflate(&z, final ? Z_FINISH : Z_SYNC_FLUSH);
      produced = out.size() - z.avail_out;
      if (rc == Z_STREAM_ERROR) {
        err = zlibError(z, rc, "gzip");
        return false;
      }
      if (final ? rc == Z_STREAM_END : z.avail_out != 0) break;
      out.resize(out.size() * 2);
    }
    out.resize(produced);
    return true;
  }
};

GzipWriter::GzipWriter(ByteWriter& out, WorkPool* pool)
    : out_(out), pool_(pool), deflaters_(std::make_shared<Deflaters>()) {
  cur_.reserve(deflateChunk);
}

// A chunk still being compressed owns its buffers; nothing here waits.
GzipWriter::~GzipWriter() = default;

Error GzipWriter::handOut(bool last) {
  auto c = std::make_shared<Chunk>();
  c->deflaters = deflaters_;
  c->in = std::move(cur_);
  c->dict = dict_;
  c->last = last;
  if (!spareOut_.empty()) {
    c->out = std::move(spareOut_.back());
    spareOut_.pop_back();
  }
  length_ += c->in.size();
  if (!last) dict_.assign(c->in.end() - kWindow, c->in.end());
  if (!spare_.empty()) {
    cur_ = std::move(spare_.back());
    spare_.pop_back();
  } else {
    cur_ = {};
    cur_.reserve(deflateChunk);
  }
  cur_.clear();
  if (pool_ && pool_->threads() > 1) {
    pool_->submit([c] {
      c->compress();
      c->done.store(true, std::memory_order_release);
    });
  } else {
    c->compress();
    c->done.store(true, std::memory_order_release);
  }
  pending_.push_back(std::move(c));
  return drain(false);
}

Error GzipWriter::drain(bool all) {
  // Enough chunks in flight to keep every thread busy, few enough to bound
  // the memory they hold.
  const size_t inFlight = pool_ ? 2 * static_cast<size_t>(pool_->threads()) : 1;
  while (!pending_.empty()) {
    Chunk& c = *pending_.front();
    if (!c.done.load(std::memory_order_acquire)) {
      if (!all && pending_.size() <= inFlight) return {};
      pool_->waitUntil([&c] { return c.done.load(std::memory_order_acquire); });
    }
    if (c.err) return c.err;
    if (!headerDone_) {
      // Magic, deflate, no flags, time 0, extra flags 4 (fastest level), OS 255.
      static const uint8_t header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 255};
      KIV_TRY(out_.write(header, sizeof header));
      headerDone_ = true;
    }
    KIV_TRY(out_.write(c.out.data(), c.out.size()));
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, c.crc, static_cast<z_off_t>(c.in.size())));
    if (c.in.capacity() >= deflateChunk) spare_.push_back(std::move(c.in));
    spareOut_.push_back(std::move(c.out));
    pending_.pop_front();
  }
  return {};
}

Error GzipWriter::write(const uint8_t* p, size_t n) {
  if (failed_) return failed_;
  if (closed_) return newError("gzip: write after close");
  while (n > 0) {
    size_t take = std::min(n, deflateChunk - cur_.size());
    cur_.insert(cur_.end(), p, p + take);
    p += take;
    n -= take;
    if (cur_.size() == deflateChunk) {
      if (Error err = handOut(false)) {
        failed_ = err;
        return err;
      }
    }
  }
  return {};
}

Error GzipWriter::settle() {
  if (failed_) return failed_;
  if (Error err = drain(true)) failed_ = err;
  return failed_;
}

Error GzipWriter::close() {
  if (failed_) return failed_;
  if (closed_) return {};
  closed_ = true;
  Error err = handOut(true);
  if (!err) err = drain(true);
  if (!err) {
    uint8_t trailer[8];
    putLE32(trailer, crc_);
    putLE32(trailer + 4, static_cast<uint32_t>(length_));  // the length modulo 2^32
    err = out_.write(trailer, sizeof trailer);
  }
  failed_ = err;
  return err;
}

const GunzipIndex::point* GunzipIndex::before(uint64_t out) const {
  auto after = std::upper_bound(points.begin(), points.end(), out, [](uint64_t o, const point& p) { return o < p.out; });
  return after == points.begin() ? nullptr : &*(after - 1);
}

void GunzipIndex::add(point p) {
  if (!points.empty() && p.out - points.back().out < spacing) return;
  if (points.size() == kMaxPoints) {
    // Every other one goes: the first stays, and with it the start.
    for (size_t i = 0; i < points.size() / 2; i++) points[i] = std::move(points[2 * i]);
    points.resize(points.size() / 2);
    spacing *= 2;
    if (p.out - points.back().out < spacing) return;
  }
  points.push_back(std::move(p));
}

struct GunzipReader::State {
  z_stream z{};
  bool open = false;
  bool ended = false;  // the last member ended with no input left
  std::span<const uint8_t> data;
  std::vector<uint8_t> buf;
  size_t pos = 0, len = 0;
  Error failed;
  // Whether places to start again from are noted, and the output so far.
  bool indexing = false;
  uint64_t out = 0;
  GunzipIndex index;

  // Whether the next block boundary is to be noted.
  bool due() const { return index.points.empty() || out - index.points.back().out >= index.spacing; }
  // After a return of inflate: a block boundary (or the end of a member's
  // header) that is not the stream's end is a place to start again from.
  void notePoint() {
    if (!(z.data_type & 128) || (z.data_type & 64) || !due()) return;
    GunzipIndex::point p;
    p.out = out;
    p.in = static_cast<size_t>(z.next_in - data.data());
    p.bits = z.data_type & 7;
    p.window.resize(kWindow);
    uInt n = 0;
    if (inflateGetDictionary(&z, p.window.data(), &n) != Z_OK) return;
    p.window.resize(n);
    index.add(std::move(p));
  }
};

void GunzipReader::keepIndex(uint64_t spacing) {
  s_->indexing = true;
  s_->index.spacing = std::max<uint64_t>(1, spacing);
}

GunzipIndex GunzipReader::takeIndex() { return std::move(s_->index); }

GunzipReader::GunzipReader(std::span<const uint8_t> data) : s_(std::make_unique<State>()) {
  s_->data = data;
}

GunzipReader::~GunzipReader() { close(); }

void GunzipReader::close() {
  if (s_->open) inflateEnd(&s_->z);
  s_->open = false;
  if (!s_->failed) s_->failed = newError("gunzip: read after close");
}

Result<std::unique_ptr<GunzipReader>> GunzipReader::open(std::span<const uint8_t> data) {
  // The fixed part of a gzip header: magic, method deflate, flags.
  if (data.size() < 10) return fail(errUnexpectedEOF);
  if (data[0] != 0x1f || data[1] != 0x8b || data[2] != 8 || (data[3] & 0xe0) != 0) {
    return fail(newError("invalid gzip header"));
  }
  std::unique_ptr<GunzipReader> r(new GunzipReader(data));
  State& s = *r->s_;
  if (inflateInit2(&s.z, 31) != Z_OK) return fail(newError("gunzip: can't start the decompressor"));
  s.open = true;
  s.z.next_in = const_cast<Bytef*>(data.data());
  // avail_in is 32 bits wide; archives never come near that, but a huge span
  // is simply fed in pieces.
  s.z.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
  s.buf.resize(kOutChunk);
  return r;
}

Result<size_t> GunzipReader::read(std::span<uint8_t> out) {
  State& s = *s_;
  if (out.empty()) return size_t{0};
  while (s.pos == s.len) {
    if (s.failed) return fail(s.failed);
    if (s.ended) return size_t{0};
    z_stream& z = s.z;
    size_t consumedBefore = static_cast<size_t>(z.next_in - s.data.data());
    if (z.avail_in == 0 && consumedBefore < s.data.size()) {
      z.avail_in = static_cast<uInt>(std::min<size_t>(s.data.size() - consumedBefore, 1u << 30));
    }
    z.next_out = s.buf.data();
    z.avail_out = static_cast<uInt>(s.buf.size());
    // Once a place is due, Z_BLOCK returns at the next block boundary,
    // where it is noted (returning at every boundary costs 2% more).
    int rc = inflate(&z, s.indexing && s.due() ? Z_BLOCK : Z_NO_FLUSH);
    s.pos = 0;
    s.len = s.buf.size() - z.avail_out;
    s.out += s.len;
    if (s.indexing && rc == Z_OK) s.notePoint();
    size_t consumed = static_cast<size_t>(z.next_in - s.data.data());
    if (rc == Z_STREAM_END) {
      // Another member may follow; the same decompressor reads it.
      if (consumed == s.data.size()) {
        s.ended = true;
      } else {
        inflateReset(&z);
      }
    } else if (rc == Z_BUF_ERROR && consumed == s.data.size()) {
      s.failed = errUnexpectedEOF;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      s.failed = zlibError(z, rc, "gunzip");
    }
  }
  size_t n = std::min(out.size(), s.len - s.pos);
  std::memcpy(out.data(), s.buf.data() + s.pos, n);
  s.pos += n;
  return n;
}

struct GunzipCursor::State {
  z_stream z{};
  bool open = false;
  bool raw = false;    // inside the member of a place: raw deflate, its trailer not read
  bool ended = false;  // no input left after a member
  uint64_t pos = 0;    // the offset of the next output byte
  std::vector<uint8_t> scratch;
};

GunzipCursor::GunzipCursor(std::span<const uint8_t> data, const GunzipIndex& index)
    : data_(data), index_(index), s_(std::make_unique<State>()) {}

GunzipCursor::~GunzipCursor() {
  if (s_->open) inflateEnd(&s_->z);
}

Error GunzipCursor::startAt(uint64_t at) {
  State& s = *s_;
  const GunzipIndex::point* p = index_.before(at);
  if (!p || p->in > data_.size() || (p->bits && p->in == 0)) return newError("gunzip: no place to read the archive from");
  if (s.open) inflateEnd(&s.z);
  s.z = z_stream{};
  s.open = inflateInit2(&s.z, -15) == Z_OK;
  if (!s.open) return newError("gunzip: can't start the decompressor");
  s.raw = true;
  s.ended = false;
  s.z.next_in = const_cast<Bytef*>(data_.data() + p->in);
  s.z.avail_in = static_cast<uInt>(std::min<size_t>(data_.size() - p->in, 1u << 30));
  int rc = Z_OK;
  if (p->bits) rc = inflatePrime(&s.z, p->bits, data_[p->in - 1] >> (8 - p->bits));
  if (rc == Z_OK && !p->window.empty()) {
    rc = inflateSetDictionary(&s.z, p->window.data(), static_cast<uInt>(p->window.size()));
  }
  if (rc != Z_OK) return zlibError(s.z, rc, "gunzip");
  s.pos = p->out;
  return {};
}

Result<size_t> GunzipCursor::inflateInto(std::span<uint8_t> buf) {
  State& s = *s_;
  z_stream& z = s.z;
  for (;;) {
    if (s.ended) return size_t{0};
    size_t consumed = static_cast<size_t>(z.next_in - data_.data());
    if (z.avail_in == 0 && consumed < data_.size()) {
      z.avail_in = static_cast<uInt>(std::min<size_t>(data_.size() - consumed, 1u << 30));
    }
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t n = std::min<size_t>(buf.size(), 1u << 30) - z.avail_out;
    consumed = static_cast<size_t>(z.next_in - data_.data());
    if (rc == Z_STREAM_END) {
      // A raw member leaves its CRC and length unread; another member may
      // follow, header and all.
      if (s.raw) consumed += 8;
      s.raw = false;
      if (consumed >= data_.size()) {
        s.ended = true;
      } else {
        z.next_in = const_cast<Bytef*>(data_.data() + consumed);
        z.avail_in = static_cast<uInt>(std::min<size_t>(data_.size() - consumed, 1u << 30));
        if (inflateReset2(&z, 31) != Z_OK) return fail(newError("gunzip: can't start the decompressor"));
      }
    } else if (rc == Z_BUF_ERROR && consumed == data_.size()) {
      return fail(errUnexpectedEOF);
    } else if (rc != Z_OK) {
      return fail(zlibError(z, rc, "gunzip"));
    }
    if (n > 0) return n;
  }
}

Result<size_t> GunzipCursor::readAt(std::span<uint8_t> buf, uint64_t at) {
  State& s = *s_;
  if (buf.empty()) return size_t{0};
  // Starts again at a place when that is nearer than reading on.
  const GunzipIndex::point* p = index_.before(at);
  if (!s.open || at < s.pos || (p && p->out > s.pos)) KIV_TRY(startAt(at));
  while (s.pos < at) {
    if (s.scratch.empty()) s.scratch.resize(64 * 1024);
    size_t want = static_cast<size_t>(std::min<uint64_t>(at - s.pos, s.scratch.size()));
    KIV_ASSIGN(size_t n, inflateInto(std::span<uint8_t>(s.scratch).first(want)));
    if (n == 0) return size_t{0};
    s.pos += n;
  }
  KIV_ASSIGN(size_t n, inflateInto(buf));
  s.pos += n;
  return n;
}

}  // namespace kiv
