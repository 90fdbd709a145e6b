// Byte streams of the save archive: the writers chain tar → gzip → a capped
// buffer, the readers chain bytes → gunzip → budget → tar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kiv {

// The data ended inside a header or a member.
inline const Error errUnexpectedEOF = newError("unexpected EOF");

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all n bytes or fails.
  virtual Error write(const uint8_t* p, size_t n) = 0;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buf.size() bytes. A count of 0 for a non-empty buffer is the
  // end of the stream.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
};

// Discards everything; used to skip member data.
class DiscardWriter final : public ByteWriter {
 public:
  Error write(const uint8_t*, size_t) override { return {}; }
};

// Reads exactly buf.size() bytes; the end of the stream before that is
// errUnexpectedEOF, or, when not a byte came, `*gotNone` is set instead.
Error readFull(ByteReader& r, std::span<uint8_t> buf, bool* gotNone = nullptr);

// Copies exactly n bytes from r to w. A stream that ends early is
// errUnexpectedEOF; writer failures are returned unchanged.
Error copyExact(ByteReader& r, ByteWriter& w, uint64_t n);

// Reads another reader ahead on a thread of its own, a few buffers at a
// time, so that producing the bytes (decompressing them) runs beside their
// use. The bytes, and a failure or the end after them, come out exactly as
// the other reader gave them. The other reader is used by that thread
// alone from construction until this one is destroyed, which stops the
// thread.
class AheadReader final : public ByteReader {
 public:
  static constexpr size_t kBuffer = 256 * 1024;
  static constexpr size_t kBuffers = 4;

  explicit AheadReader(ByteReader& r);
  ~AheadReader() override;
  AheadReader(const AheadReader&) = delete;
  AheadReader& operator=(const AheadReader&) = delete;

  Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Reads from an in-memory byte range.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace kiv
