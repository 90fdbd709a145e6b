// gzip compression and decompression of the save archive (zlib).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "saves/archive/stream.h"

namespace kiv {

// Compresses into `out` as one gzip member with the fixed header of the save
// archive: no name, comment or extra field, modification time 0, extra
// flags 4 (fastest), operating system 255, deflate level 1. close() must be
// called to finish the member; nothing is valid before it.
class GzipWriter final : public ByteWriter {
 public:
  explicit GzipWriter(ByteWriter& out);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Error write(const uint8_t* p, size_t n) override;
  // Flushes the deflate data and writes the CRC-32 and length trailer.
  Error close();

 private:
  Error pump(int flush);

  struct State;
  std::unique_ptr<State> s_;
  ByteWriter& out_;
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
