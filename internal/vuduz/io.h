// The stream interfaces the delta engine works on. The engine never touches
// the file system: callers hand it readers and writers (or bytes in memory,
// which is how the commands pass mapped files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace kiv::vuduz {

// The end of input, when it comes before a field begins.
inline const Error errEOF = newError("EOF");
// The end of input inside a field.
inline const Error errUnexpectedEOF = newError("unexpected EOF");

using Bytes = std::span<const uint8_t>;

// A sequential byte source.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into buf (when buf is not empty) and returns the
  // count; returns 0 only at the end of input.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
};

// A byte sink. write() takes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error write(Bytes data) = 0;
};

// Random access reads. A read that copies fewer bytes than buf holds reports
// why: errEOF when the input ended, or another error.
struct ReadAtResult {
  size_t n = 0;
  Error err;
};
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual ReadAtResult readAt(std::span<uint8_t> buf, int64_t off) = 0;
};

// Fills buf completely: errEOF when the input ended before the first byte,
// errUnexpectedEOF when it ended part-way, or the reader's own error.
Error readFull(Reader& r, std::span<uint8_t> buf);

// A reader over bytes held in memory (typically a mapped file). The engine
// recognises it and works on the bytes in place instead of copying them.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(Bytes b) : b_(b) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  // The bytes not read yet.
  Bytes rest() const { return b_.subspan(off_); }
  void skip(size_t n) { off_ += n; }

 private:
  Bytes b_;
  size_t off_ = 0;
};

// A buffered reader; its buffer size is fixed at construction.
class BufferedReader final : public Reader {
 public:
  BufferedReader(Reader& r, size_t size) : r_(r), buf_(size) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  size_t bufferSize() const { return buf_.size(); }

 private:
  Reader& r_;
  std::vector<uint8_t> buf_;
  size_t lo_ = 0, hi_ = 0;
};

// Random access over bytes held in memory: a read at an offset below 0 or at
// or past the end copies nothing and reports errEOF; otherwise it copies
// min(buf.size(), bytes left) and reports errEOF exactly when that is short.
class readerAtFromBytes final : public ReaderAt {
 public:
  explicit readerAtFromBytes(Bytes b) : b_(b) {}
  ReadAtResult readAt(std::span<uint8_t> buf, int64_t off) override;
  Bytes bytes() const { return b_; }

 private:
  Bytes b_;
};

// Collects everything written into memory.
class VectorWriter final : public Writer {
 public:
  Error write(Bytes data) override {
    out.insert(out.end(), data.begin(), data.end());
    return {};
  }
  std::vector<uint8_t> out;
};

}  // namespace kiv::vuduz
