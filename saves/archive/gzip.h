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

// Decompresses a gzip stream held in memory. Concatenated members are read as
// one stream. Corrupt data fails with zlib's description; data that stops
// inside a member is errUnexpectedEOF.
class GunzipReader final : public ByteReader {
 public:
  // Checks the first member's header; fails when the bytes are not gzip.
  static Result<std::unique_ptr<GunzipReader>> open(std::span<const uint8_t> data);
  ~GunzipReader() override;
  GunzipReader(const GunzipReader&) = delete;
  GunzipReader& operator=(const GunzipReader&) = delete;

  Result<size_t> read(std::span<uint8_t> buf) override;
  // Releases the decompressor; later reads fail.
  void close();

 private:
  explicit GunzipReader(std::span<const uint8_t> data);

  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kiv
