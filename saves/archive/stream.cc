#include "saves/archive/stream.h"

#include <algorithm>
#include <cstring>

namespace kiv {

Error readFull(ByteReader& r, std::span<uint8_t> buf, bool* gotNone) {
  size_t got = 0;
  if (gotNone) *gotNone = false;
  while (got < buf.size()) {
    KIV_ASSIGN(size_t n, r.read(buf.subspan(got)));
    if (n == 0) {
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

Result<size_t> SpanReader::read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace kiv
