// gzip compression and decompression of the save archive (zlib).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "saves/archive/stream.h"

namespace kiv {

class WorkPool;

// Compresses into `out` as one gzip member with the fixed header of the save
// archive: no name, comment or extra field, modification time 0, extra
// flags 4 (fastest), operating system 255, deflate level 1. close() must be
// called to finish the member; nothing is valid before it.
//
// The input is cut into chunks of deflateChunk bytes, counted from the
// start of the stream, and each chunk is deflated on its own: primed with
// the 32 KiB before it as its dictionary and ended on a byte boundary, so
// the pieces join into one deflate stream. Pieces of a chunk that look
// random go in as stored blocks without being deflated, and so does a
// chunk that deflate doesn't shrink. The bytes depend on the input alone,
// whichever pool (or none) compresses the chunks.
class GzipWriter final : public ByteWriter {
 public:
  static constexpr size_t deflateChunk = 256 * 1024;

  // Without a pool every chunk is compressed on the caller's thread.
  explicit GzipWriter(ByteWriter& out, WorkPool* pool = nullptr);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Error write(const uint8_t* p, size_t n) override;
  // Waits for the chunks handed out so far and writes them to `out`: what a
  // stream compressor would have emitted by now, so that a failure of `out`
  // (a full buffer) shows at a point that depends on the input alone.
  Error settle();
  // Compresses the rest and writes the CRC-32 and length trailer.
  Error close();

 private:
  struct Chunk;
  class Deflaters;
  Error handOut(bool last);
  Error drain(bool all);

  ByteWriter& out_;
  WorkPool* pool_;
  std::vector<uint8_t> cur_;   // input not handed out yet
  std::vector<uint8_t> dict_;  // the last 32 KiB handed out
  std::deque<std::shared_ptr<Chunk>> pending_;
  // Input and output buffers to reuse: memory given back to the system
  // and taken again costs more than the copying into it.
  std::vector<std::vector<uint8_t>> spare_, spareOut_;
  std::shared_ptr<Deflaters> deflaters_;     // compressors to reuse
  uint32_t crc_ = 0;
  uint64_t length_ = 0;
  bool headerDone_ = false, closed_ = false;
  Error failed_;
};

// Places in a gzip stream where decompression can start again: deflate
// block boundaries, each with the position of its first bit and the 32 KiB
// of output before it, about every `spacing` bytes of output. Their number
// is bounded: when it would pass kMaxPoints, every other one is dropped and
// the spacing doubles, so that the index of any stream stays within
// kMaxPoints windows (16 MiB).
struct GunzipIndex {
  static constexpr uint64_t kFirstSpacing = 256 * 1024;
  static constexpr size_t kMaxPoints = 512;
  struct point {
    uint64_t out = 0;  // bytes of output before it, over every member
    size_t in = 0;     // the first input byte not yet taken
    int bits = 0;      // bits of the byte before `in` that still belong to the block
    std::vector<uint8_t> window;
  };
  std::vector<point> points;
  uint64_t spacing = kFirstSpacing;

  // The last point at or before out, or null.
  const point* before(uint64_t out) const;
  void add(point p);
};

// Decompresses a gzip stream held in memory. Concatenated members are read as
// one stream. Corrupt data fails with zlib's description; data that stops
// inside a member is errUnexpectedEOF.
//
// With more than one thread, the first member is decompressed in pieces on
// a pool of its own, ahead of the reads: each piece from a byte-aligned
// place where a block may start (after a sync flush's empty stored block,
// or at a stored block's header, as the archive's writer ends its chunks)
// up to the next such place, twice, each time after another made-up
// window, so that the bytes that came from the 32 KiB before the piece
// show up as the ones that differ, with their place in that window.
// The pieces are then joined in order, those bytes filled in from the
// output before them; a piece is only taken where the decompression before
// it ended on a block boundary at the very byte it started from. Wherever
// no piece fits, the stream is decompressed here, as it would be on one
// thread. The output, and the error that ends it, are the same bytes
// whichever way a piece was read.
class GunzipReader final : public ByteReader {
 public:
  static constexpr size_t kPieceZone = 128 * 1024;

  // Checks the first member's header; fails when the bytes are not gzip.
  // A piece starts within each pieceZone bytes of input (smaller in tests).
  static Result<std::unique_ptr<GunzipReader>> open(std::span<const uint8_t> data, int threads = 1,
                                                    size_t pieceZone = kPieceZone);
  ~GunzipReader() override;
  GunzipReader(const GunzipReader&) = delete;
  GunzipReader& operator=(const GunzipReader&) = delete;

  Result<size_t> read(std::span<uint8_t> buf) override;
  // Releases the decompressor; later reads fail.
  void close();

  // From the next read on, notes the places where the stream can be read
  // again from (the first is the start of the data), starting with the
  // given spacing; takeIndex() hands them over once the reading is done.
  void keepIndex(uint64_t spacing = GunzipIndex::kFirstSpacing);
  GunzipIndex takeIndex();
  // The pieces decompressed on the pool that were taken so far.
  size_t piecesTaken() const { return taken_; }

 private:
  explicit GunzipReader(std::span<const uint8_t> data);

  struct State;
  struct Piece;
  class Pieces;
  std::unique_ptr<State> s_;
  std::unique_ptr<Pieces> pieces_;
  size_t taken_ = 0;
};

// Reads a stream that a GunzipReader has read through once again, from any
// offset of its output on, starting at the nearest place of the index
// before it. The stream is not checked again: its CRCs were, the first
// time, and the caller checks what it reads. Both the data and the index
// must outlive the cursor.
class GunzipCursor {
 public:
  GunzipCursor(std::span<const uint8_t> data, const GunzipIndex& index);
  ~GunzipCursor();
  GunzipCursor(const GunzipCursor&) = delete;
  GunzipCursor& operator=(const GunzipCursor&) = delete;

  // Output bytes from offset at on into buf; 0 at the end of the stream.
  // Reading on from where the last read ended costs nothing extra; any
  // other offset costs the decompression of the bytes between it and the
  // place it starts from.
  Result<size_t> readAt(std::span<uint8_t> buf, uint64_t at);

 private:
  Error startAt(uint64_t at);
  Result<size_t> inflateInto(std::span<uint8_t> buf);

  std::span<const uint8_t> data_;
  const GunzipIndex& index_;
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kiv
