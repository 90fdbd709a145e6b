#include "saves/archive/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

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

// Gives z the input from data[at] on. avail_in is 32 bits wide; archives
// never come near that, but a huge span is simply fed in pieces.
void feedFrom(z_stream& z, std::span<const uint8_t> data, size_t at) {
  z.next_in = const_cast<Bytef*>(data.data() + at);
  z.avail_in = static_cast<uInt>(std::min<size_t>(data.size() - at, 1u << 30));
}

// The next piece of the input, once z has taken what it was given.
void feedOn(z_stream& z, std::span<const uint8_t> data) {
  const size_t at = static_cast<size_t>(z.next_in - data.data());
  if (z.avail_in == 0 && at < data.size()) feedFrom(z, data, at);
}

// What stops a reader after inflate answered rc, once the output it made
// is read: the end of the input inside a member, or corrupt data.
Error readFailure(const z_stream& z, int rc, std::span<const uint8_t> data) {
  if (rc == Z_BUF_ERROR && z.next_in == data.data() + data.size()) return errUnexpectedEOF;
  if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) return zlibError(z, rc, "gunzip");
  return {};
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

uint32_t getLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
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

// A chunk is judged in pieces of this size, at fixed offsets in it: small
// enough that the compressed or encrypted files of a save, often some tens
// of KiB between files of text, fill most of the pieces they touch.
constexpr size_t kPiece = 4 * 1024;

// Whether a piece looks like compressed or encrypted data, which deflate
// can't shrink, and only spends its time on (level 1 takes three times as
// long over such data as over text): every byte value about equally common
// (the sum of the squared counts of the values within 1/16 of an even
// spread's) and hardly a four-byte sequence met twice (of the 512 taken 8
// bytes apart, under 1/8 land on a slot of a 2^13-slot table that an
// earlier one took; random data: about 1/32). Whole numbers only, so that
// the choice, and with it the archive, is the same everywhere.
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
  constexpr size_t kStride = 8;
  uint64_t seen[8192 / 64] = {};
  size_t again = 0;
  for (size_t i = 0; i + 4 <= p.size(); i += kStride) {
    uint32_t v;
    std::memcpy(&v, p.data() + i, 4);
    uint32_t slot = (v * 2654435761u) >> 19;
    uint64_t bit = uint64_t{1} << (slot % 64);
    if (seen[slot / 64] & bit) again++;
    seen[slot / 64] |= bit;
  }
  return again < p.size() / kStride / 8;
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
  // After a return of inflate on zs: a block boundary (or the end of a
  // member's header) that is not the stream's end is a place to start
  // again from.
  void notePoint(z_stream& zs) {
    if (!(zs.data_type & 128) || (zs.data_type & 64) || !due()) return;
    GunzipIndex::point p;
    p.out = out;
    p.in = static_cast<size_t>(zs.next_in - data.data());
    p.bits = zs.data_type & 7;
    p.window.resize(kWindow);
    uInt n = 0;
    if (inflateGetDictionary(&zs, p.window.data(), &n) != Z_OK) return;
    p.window.resize(n);
    index.add(std::move(p));
  }
  void notePoint() { notePoint(z); }
};

namespace {

// A piece that would make more output than this is given up: it is read
// here instead. Places to read again from are only noted where pieces
// start, so this also bounds how far apart they are.
constexpr size_t kPieceOut = size_t{1} << 20;
constexpr size_t kPieceStep = 64 * 1024;
constexpr size_t kTakenAhead = 4;
// What a piece notes of an output byte that did not come from the window.
constexpr uint8_t kOwn = 0xff;

// A piece's buffer: room for kPieceOut bytes, taken once and not cleared,
// since every byte used is written first (a vector's growth copied and
// zeroed each piece's output twice over).
class pieceBuf {
 public:
  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void clear() { n_ = 0; }
  // REQUIRES: n <= kPieceOut.
  void resize(size_t n) {
    if (!p_) p_.reset(new uint8_t[kPieceOut]);
    n_ = n;
  }
  uint8_t& operator[](size_t i) { return p_[i]; }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t n_ = 0;
};

// The two made-up windows: a byte from the window's place j comes out as
// j's low byte after the first, and as that byte xor (j's high byte + 1)
// after the second. A byte that comes out the same both times did not come
// from the window; one that differs tells its place.
struct madeUpWindows {
  uint8_t w[2][kWindow];
};
const madeUpWindows& madeUp() {
  static const madeUpWindows m = [] {
    madeUpWindows x{};
    for (size_t j = 0; j < kWindow; j++) {
      x.w[0][j] = static_cast<uint8_t>(j);
      x.w[1][j] = static_cast<uint8_t>(j ^ ((j >> 8) + 1));
    }
    return x;
  }();
  return m;
}

// Whether a block may start at data[p] on its first bit, as the archive's
// writer leaves them: right after a sync flush (its empty stored block's
// length 00 00 and complement ff ff), or at a stored block of 65535 bytes
// whose header fills its byte.
bool mayStartAt(std::span<const uint8_t> d, size_t p) {
  if (p >= 4 && p <= d.size() && d[p - 4] == 0 && d[p - 3] == 0 && d[p - 2] == 0xff && d[p - 1] == 0xff) return true;
  return p + 5 <= d.size() && d[p] <= 1 && d[p + 1] == 0xff && d[p + 2] == 0xff && d[p + 3] == 0 && d[p + 4] == 0;
}

// The first place in [from, to), or npos.
size_t firstPlace(std::span<const uint8_t> d, size_t from, size_t to) {
  to = std::min(to, d.size());
  // Every place has a pair of ff bytes within the four before it or the
  // two after it.
  size_t i = from >= 4 ? from - 4 : 0;
  while (i + 1 < d.size() && i < to + 2) {
    const void* hit = std::memchr(d.data() + i, 0xff, std::min(d.size(), to + 3) - i);
    if (!hit) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d.data());
    if (i + 1 < d.size() && d[i + 1] == 0xff) {
      // 00 00 [ff] ff | and [0] ff ff 00 00: where both are places, as
      // in 00 00 ff ff 00 00, the one after the pair is taken. The writer
      // makes those bytes whenever stored bytes follow deflated ones (a
      // sync flush, then a stored block of some 4 KiB pieces, whose length
      // ends in 00); a block of 65535 bytes after a 00 is the rare reading.
      if (i + 2 >= from && i + 2 < to && mayStartAt(d, i + 2)) return i + 2;
      if (i >= 1 && i - 1 >= from && i - 1 < to && mayStartAt(d, i - 1)) return i - 1;
    }
    i++;
  }
  return std::string::npos;
}

}  // namespace

// One piece of the first member, decompressed on the pool.
struct GunzipReader::Piece {
  size_t start = std::string::npos;  // where it starts in the input, or npos: none in its zone
  size_t end = 0;                    // the input byte after it
  bool ok = false;                   // it ended on a place, or with the member's last block
  bool last = false;                 // with the last block
  pieceBuf out;  // its output, the window's bytes made up
  // For each output byte that came from the window, the high byte of its
  // place there (the low one is in out); kOwn for the others.
  pieceBuf high;
  size_t lowest = kWindow;  // the lowest place a byte came from
  std::atomic<bool> done{false};
  // Once taken: the window before it, for the bytes from it that are filled
  // in on the pool, and the CRC-32 of its output, ready when `filled`.
  std::vector<uint8_t> window;
  size_t filledHere = 0;  // the output from here on was filled in by the reader
  uint32_t crc = 0;
  std::atomic<bool> filled{false};

  // Puts the window's bytes into out[from, to).
  void fillFrom(const uint8_t* w, size_t from, size_t to) {
    if (high.empty()) return;
    for (size_t i = from; i < to; i++) {
      if (high[i] != kOwn) out[i] = w[out[i] | size_t{high[i]} << 8];
    }
  }
  void fill() {
    fillFrom(window.data(), 0, filledHere);
    crc = static_cast<uint32_t>(crc32(0, out.data(), static_cast<uInt>(out.size())));
    filled.store(true, std::memory_order_release);
  }

  // Decompresses from the first place in [zone, zone + zoneSize), or from
  // zone itself when `first` (the start of the member's data, with no
  // window before it).
  void decode(std::span<const uint8_t> data, size_t zone, size_t zoneSize, bool first, Spares<pieceBuf>& spares) {
    start = first ? zone : firstPlace(data, zone, zone + zoneSize);
    if (start == std::string::npos) return;
    const int n = first ? 1 : 2;
    out = spares.take();
    out.clear();
    if (n > 1) {
      high = spares.take();
      high.clear();
    }
    z_stream z[2]{};
    int opened = 0;
    for (; opened < n; opened++) {
      if (inflateInit2(&z[opened], -15) != Z_OK) break;
      feedFrom(z[opened], data, start);
      if (!first && inflateSetDictionary(&z[opened], madeUp().w[opened], kWindow) != Z_OK) {
        inflateEnd(&z[opened]);
        break;
      }
    }
    pieceBuf c;
    if (n > 1) {
      c = spares.take();
      c.resize(kPieceStep);
    }
    if (opened == n) run(data, zone + zoneSize, z, n, c);
    for (int i = 0; i < opened; i++) inflateEnd(&z[i]);
    if (n > 1) spares.give(std::move(c));
  }

 private:
  void run(std::span<const uint8_t> data, size_t past, z_stream* z, int n, pieceBuf& c) {
    for (;;) {
      const size_t had = out.size(), room = std::min(kPieceStep, kPieceOut - had);
      if (room == 0) return;
      out.resize(had + room);
      if (n > 1) high.resize(had + room);
      uint8_t* dst[2] = {out.data() + had, c.data()};
      int rc[2];
      for (int i = 0; i < n; i++) {
        z[i].next_out = dst[i];
        z[i].avail_out = static_cast<uInt>(room);
        rc[i] = inflate(&z[i], Z_BLOCK);
      }
      const size_t made = room - z[0].avail_out;
      out.resize(had + made);
      if (n > 1) high.resize(had + made);
      // The two take the same steps whatever the window holds.
      for (int i = 1; i < n; i++) {
        if (rc[i] != rc[0] || z[i].avail_out != z[0].avail_out || z[i].next_in != z[0].next_in ||
            z[i].data_type != z[0].data_type) {
          return;
        }
      }
      if (n > 1 && !noteFromWindow(had, made, c.data())) return;
      const size_t pos = static_cast<size_t>(z[0].next_in - data.data());
      if (rc[0] == Z_STREAM_END) {
        end = pos;
        ok = last = true;
        return;
      }
      if (rc[0] != Z_OK) return;  // corrupt, or out of input: read here, for the error
      const int dt = z[0].data_type;
      if ((dt & 128) && !(dt & 64) && (dt & 7) == 0 && pos >= past && mayStartAt(data, pos)) {
        end = pos;
        ok = true;
        return;
      }
      for (int i = 0; i < n; i++) feedOn(z[i], data);
    }
  }

  // Notes which bytes of out[had, had + made) came from the window, given
  // the same bytes after the second window in c; false if the two differ
  // in a way no window place makes.
  bool noteFromWindow(size_t had, size_t made, const uint8_t* c) {
    const uint8_t* b = out.data() + had;
    uint8_t* h = high.data() + had;
    // (high byte + 1) - 1, or kOwn where the two agree.
    for (size_t i = 0; i < made; i++) h[i] = static_cast<uint8_t>((b[i] ^ c[i]) - 1);
    for (size_t i = 0; i < made; i += 8) {
      const size_t to = std::min(made, i + 8);
      if (to - i == 8) {
        uint64_t x, y;
        std::memcpy(&x, b + i, 8);
        std::memcpy(&y, c + i, 8);
        if (x == y) continue;
      }
      for (size_t k = i; k < to; k++) {
        if (h[k] == kOwn) continue;
        if (h[k] >= 0x80) return false;
        lowest = std::min(lowest, b[k] | size_t{h[k]} << 8);
      }
    }
    return true;
  }
};

// The first member read in pieces: the pool decompresses the zones ahead
// of the reads, and this joins them in order, reading the stream itself
// from wherever no piece fits until one does again.
class GunzipReader::Pieces {
 public:
  Pieces(State& s, size_t dataStart, int threads, size_t zone, size_t& taken)
      : s_(s), first_(dataStart), zone_(std::max<size_t>(zone, 1)), pos_(dataStart),
        ahead_(static_cast<size_t>(threads) + 4), piecesTaken_(taken), pool_(threads) {}
  ~Pieces() {
    if (rzOpen_) inflateEnd(&rz_);
  }
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;

  // Output into buf; 0 once the member is done: at the end of the stream
  // (s.ended), or with the stream handed back to s.z after the member's
  // trailer.
  Result<size_t> read(std::span<uint8_t> buf) {
    State& s = s_;
    for (;;) {
      if (s.pos < s.len) {
        size_t n = std::min(buf.size(), s.len - s.pos);
        std::memcpy(buf.data(), s.buf.data() + s.pos, n);
        s.pos += n;
        return n;
      }
      if (cur_ && curAt_ < cur_->out.size()) {
        // Taking the pieces that are ready keeps their filling in ahead;
        // a few are enough for that.
        while (taken_.size() < kTakenAhead && adopt(false)) {
        }
        size_t n = std::min(buf.size(), cur_->out.size() - curAt_);
        std::memcpy(buf.data(), cur_->out.data() + curAt_, n);
        curAt_ += n;
        return n;
      }
      if (s.failed) return fail(s.failed);
      if (cur_) {
        const bool last = cur_->last;
        spares_.give(std::move(cur_->out));
        if (!cur_->high.empty()) spares_.give(std::move(cur_->high));
        cur_.reset();
        if (last) {
          memberEnd();
          continue;
        }
      }
      if (over_) return size_t{0};
      if (!taken_.empty()) {
        cur_ = std::move(taken_.front());
        taken_.pop_front();
        curAt_ = 0;
        // Its filling in is over before a byte of it is read, or its
        // buffers are given to another piece.
        Piece& p = *cur_;
        pool_.waitUntil([&p] { return p.filled.load(std::memory_order_acquire); });
        crc_ = static_cast<uint32_t>(crc32_combine(crc_, p.crc, static_cast<z_off_t>(p.out.size())));
      } else if (reading_) {
        readHere();
      } else if (!adopt(true)) {
        startHere();
      }
    }
  }

 private:
  size_t zoneOf(size_t p) const { return (p - first_) / zone_; }

  // Hands out the zones from the one at pos_ on, as far ahead as the pool
  // keeps busy; the ones behind it are let go.
  void handOut() {
    const size_t at = zoneOf(pos_);
    while (!zones_.empty() && zoneNo_ < at) {
      zones_.pop_front();
      zoneNo_++;
    }
    if (zones_.empty()) zoneNo_ = std::max(zoneNo_, at);
    const std::span<const uint8_t> data = s_.data;
    while (zones_.size() < ahead_) {
      const size_t k = zoneNo_ + zones_.size();
      const size_t zone = first_ + k * zone_;
      if (zone >= data.size()) break;
      auto p = std::make_shared<Piece>();
      pool_.submit([p, data, zone, size = zone_, k, spares = &spares_] {
        p->decode(data, zone, size, k == 0, *spares);
        p->done.store(true, std::memory_order_release);
      });
      zones_.push_back(std::move(p));
    }
  }

  // The piece that starts at pos_, if there is one: waited for, or only
  // when it is decompressed already.
  std::shared_ptr<Piece> pieceAt(bool wait) {
    handOut();
    const size_t k = zoneOf(pos_);
    if (k < zoneNo_ || k >= zoneNo_ + zones_.size()) return nullptr;
    std::shared_ptr<Piece> p = zones_[k - zoneNo_];
    if (wait) pool_.waitUntil([&p] { return p->done.load(std::memory_order_acquire); });
    if (!p->done.load(std::memory_order_acquire) || !p->ok || p->start != pos_) return nullptr;
    return p;
  }

  // Takes the piece at pos_ when there is one whose bytes from the window
  // all lie in the output so far. Those in its last 32 KiB, the window of
  // the next, are filled in here; the others on the pool, with the CRC.
  // The pieces are taken ahead of the reads, up to the member's last.
  bool adopt(bool wait) {
    if (tookLast_) return false;
    std::shared_ptr<Piece> p = pieceAt(wait);
    if (!p || p->lowest < kWindow - tailLen_) return false;
    p->filledHere = p->out.size() > kWindow ? p->out.size() - kWindow : 0;
    // The window's place j is tail_[j]: its last tailLen_ bytes are the
    // output's, and no byte comes from before them.
    p->fillFrom(tail_, p->filledHere, p->out.size());
    if (p->filledHere > 0 && !p->high.empty()) p->window.assign(tail_, tail_ + kWindow);
    pool_.submitAhead([p] { p->fill(); });
    notePoint();
    took(p->out.data(), p->out.size());
    pos_ = p->end;
    tookLast_ = p->last;
    piecesTaken_++;
    taken_.push_back(std::move(p));
    return true;
  }

  // Output that is the stream's: counted and kept as the window.
  void took(const uint8_t* p, size_t n) {
    s_.out += n;
    memberOut_ += n;
    if (n >= kWindow) {
      std::memcpy(tail_, p + n - kWindow, kWindow);
    } else {
      std::memmove(tail_, tail_ + n, kWindow - n);
      std::memcpy(tail_ + kWindow - n, p, n);
    }
    tailLen_ = std::min(kWindow, tailLen_ + n);
  }

  // Reads the stream here from pos_, after the output so far.
  void startHere() {
    State& s = s_;
    int rc = rzOpen_ ? inflateReset(&rz_) : inflateInit2(&rz_, -15);
    if (rc != Z_OK) {
      s.failed = newError("gunzip: can't start the decompressor");
      return;
    }
    rzOpen_ = true;
    feedFrom(rz_, s.data, pos_);
    if (tailLen_ > 0 && inflateSetDictionary(&rz_, tail_ + kWindow - tailLen_, static_cast<uInt>(tailLen_)) != Z_OK) {
      s.failed = zlibError(rz_, Z_STREAM_ERROR, "gunzip");
      return;
    }
    reading_ = true;
    startedAt_ = pos_;
    // A block starts here, on its first bit: as good a place as any.
    notePoint();
  }

  // A place to read again from at pos_, where a block starts on its first
  // bit after the output so far, when one is due.
  void notePoint() {
    State& s = s_;
    if (!s.indexing || !s.due()) return;
    GunzipIndex::point pt;
    pt.out = s.out;
    pt.in = pos_;
    pt.window.assign(tail_ + kWindow - tailLen_, tail_ + kWindow);
    s.index.add(std::move(pt));
  }

  void readHere() {
    State& s = s_;
    z_stream& z = rz_;
    feedOn(z, s.data);
    z.next_out = s.buf.data();
    z.avail_out = static_cast<uInt>(s.buf.size());
    int rc = inflate(&z, Z_BLOCK);
    s.pos = 0;
    s.len = s.buf.size() - z.avail_out;
    took(s.buf.data(), s.len);
    crc_ = static_cast<uint32_t>(crc32(crc_, s.buf.data(), static_cast<uInt>(s.len)));
    if (s.indexing && rc == Z_OK) {
      // The point's output count is the one before the bytes after it.
      s.notePoint(z);
    }
    pos_ = static_cast<size_t>(z.next_in - s.data.data());
    if (rc == Z_STREAM_END) {
      reading_ = false;
      memberEnd();
      return;
    }
    s.failed = readFailure(z, rc, s.data);
    // On a place past the zone this started in: a piece may start here.
    if (!s.failed && (z.data_type & 128) && (z.data_type & 7) == 0 && zoneOf(pos_) > zoneOf(startedAt_) &&
        mayStartAt(s.data, pos_)) {
      reading_ = false;
    }
  }

  // After the member's last block at pos_: its trailer, checked as zlib
  // would, and then the next member, if any, read as one stream again.
  void memberEnd() {
    State& s = s_;
    const std::span<const uint8_t> d = s.data;
    auto le32 = [&](size_t p) { return getLE32(d.data() + p); };
    over_ = true;
    if (d.size() - pos_ < 4) {
      s.failed = errUnexpectedEOF;
    } else if (le32(pos_) != crc_) {
      s.failed = newError("gunzip: incorrect data check");
    } else if (d.size() - pos_ < 8) {
      s.failed = errUnexpectedEOF;
    } else if (le32(pos_ + 4) != static_cast<uint32_t>(memberOut_)) {
      s.failed = newError("gunzip: incorrect length check");
    } else if (pos_ + 8 == d.size()) {
      s.ended = true;
    } else {
      inflateReset(&s.z);
      feedFrom(s.z, d, pos_ + 8);
    }
  }

  State& s_;
  const size_t first_;  // where the member's data starts
  // A piece starts at the first place in its zone of this many input bytes
  // and runs to the first place past the zone where its decompression is
  // on a block boundary.
  const size_t zone_;
  size_t pos_;          // the input byte the output so far ends before
  const size_t ahead_;
  std::deque<std::shared_ptr<Piece>> zones_;  // the pieces of the zones from zoneNo_ on
  size_t zoneNo_ = 0;
  std::deque<std::shared_ptr<Piece>> taken_;  // taken, their output not read yet
  bool tookLast_ = false;
  std::shared_ptr<Piece> cur_;  // the piece being read out
  size_t curAt_ = 0;
  // The last 32 KiB of output, its last tailLen_ bytes so far.
  uint8_t tail_[kWindow] = {};
  size_t tailLen_ = 0;
  uint32_t crc_ = 0;
  uint64_t memberOut_ = 0;
  bool over_ = false;
  // Reading here: from startedAt_ on, with rz_.
  z_stream rz_{};
  bool rzOpen_ = false, reading_ = false;
  size_t startedAt_ = 0;
  size_t& piecesTaken_;
  Spares<pieceBuf> spares_;  // the pieces' buffers, for other pieces
  // Last, so that its tasks are joined before what they touch goes away.
  WorkPool pool_;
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
  pieces_.reset();
  if (s_->open) inflateEnd(&s_->z);
  s_->open = false;
  if (!s_->failed) s_->failed = newError("gunzip: read after close");
}

Result<std::unique_ptr<GunzipReader>> GunzipReader::open(std::span<const uint8_t> data, int threads,
                                                         size_t pieceZone) {
  // The fixed part of a gzip header: magic, method deflate, flags.
  if (data.size() < 10) return fail(errUnexpectedEOF);
  if (data[0] != 0x1f || data[1] != 0x8b || data[2] != 8 || (data[3] & 0xe0) != 0) {
    return fail(newError("invalid gzip header"));
  }
  std::unique_ptr<GunzipReader> r(new GunzipReader(data));
  State& s = *r->s_;
  if (inflateInit2(&s.z, 31) != Z_OK) return fail(newError("gunzip: can't start the decompressor"));
  s.open = true;
  feedFrom(s.z, data, 0);
  s.buf.resize(kOutChunk);
  if (threads > 1) {
    // The header alone: zlib stops at the first block. A header that is
    // cut short or wrong is left for the first read to report.
    s.z.next_out = s.buf.data();
    s.z.avail_out = 0;
    if (inflate(&s.z, Z_BLOCK) == Z_OK && (s.z.data_type & 128) && (s.z.data_type & 7) == 0) {
      r->pieces_ =
          std::make_unique<Pieces>(s, static_cast<size_t>(s.z.next_in - data.data()), threads, pieceZone, r->taken_);
    }
  }
  return r;
}

Result<size_t> GunzipReader::read(std::span<uint8_t> out) {
  State& s = *s_;
  if (out.empty()) return size_t{0};
  if (pieces_) {
    KIV_ASSIGN(size_t n, pieces_->read(out));
    if (n > 0) return n;
    // The first member is done: what follows is read as one stream.
    pieces_.reset();
  }
  while (s.pos == s.len) {
    if (s.failed) return fail(s.failed);
    if (s.ended) return size_t{0};
    z_stream& z = s.z;
    feedOn(z, s.data);
    z.next_out = s.buf.data();
    z.avail_out = static_cast<uInt>(s.buf.size());
    // Once a place is due, Z_BLOCK returns at the next block boundary,
    // where it is noted (returning at every boundary costs 2% more).
    int rc = inflate(&z, s.indexing && s.due() ? Z_BLOCK : Z_NO_FLUSH);
    s.pos = 0;
    s.len = s.buf.size() - z.avail_out;
    s.out += s.len;
    if (s.indexing && rc == Z_OK) s.notePoint();
    if (rc == Z_STREAM_END) {
      // Another member may follow; the same decompressor reads it.
      if (z.next_in == s.data.data() + s.data.size()) {
        s.ended = true;
      } else {
        inflateReset(&z);
      }
    } else {
      s.failed = readFailure(z, rc, s.data);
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
  feedFrom(s.z, data_, p->in);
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
    feedOn(z, data_);
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t n = std::min<size_t>(buf.size(), 1u << 30) - z.avail_out;
    size_t consumed = static_cast<size_t>(z.next_in - data_.data());
    if (rc == Z_STREAM_END) {
      // A raw member leaves its CRC and length unread; another member may
      // follow, header and all.
      if (s.raw) consumed += 8;
      s.raw = false;
      if (consumed >= data_.size()) {
        s.ended = true;
      } else {
        feedFrom(z, data_, consumed);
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
