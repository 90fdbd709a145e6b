/*
 * Implements the in-memory and buffered readers, and readFull, which turns a series of short reads
 * into a full buffer or an error. They share one convention: zero bytes for a non-empty buffer
 * means the end of input.
 */
#include "internal/vuduz/io.h"

#include <algorithm>
#include <cstring>

namespace kiv::vuduz {

Error readFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    KIV_ASSIGN(size_t n, r.read(buf.subspan(got)));
    // The span asked for is never empty here, so zero can only mean the end.
    if (n == 0) return got == 0 ? errEOF : errUnexpectedEOF;
    got += n;
  }
  return {};
}

Result<size_t> BytesReader::read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), b_.size() - off_);
  if (n) std::memcpy(buf.data(), b_.data() + off_, n);
  off_ += n;
  return n;
}

Result<size_t> BufferedReader::read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (lo_ == hi_) {
    // A request at least as large as the buffer bypasses it.
    if (buf.size() >= buf_.size()) return r_.read(buf);
    KIV_ASSIGN(size_t n, r_.read(buf_));
    // lo_ and hi_ stay equal, so a later read asks r_ again.
    if (n == 0) return 0;
    lo_ = 0;
    hi_ = n;
  }
  size_t n = std::min(buf.size(), hi_ - lo_);
  std::memcpy(buf.data(), buf_.data() + lo_, n);
  lo_ += n;
  return n;
}

ReadAtResult readerAtFromBytes::readAt(std::span<uint8_t> buf, int64_t off) {
  if (off < 0 || static_cast<uint64_t>(off) >= b_.size()) return {0, errEOF};
  size_t n = std::min(buf.size(), b_.size() - static_cast<size_t>(off));
  if (n) std::memcpy(buf.data(), b_.data() + off, n);
  return {n, n < buf.size() ? errEOF : Error()};
}

}  // namespace kiv::vuduz
