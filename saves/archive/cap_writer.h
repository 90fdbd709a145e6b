// The in-memory buffer that the compressed archive is written into.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "saves/archive/stream.h"

namespace kiv {

inline const Error errCompressedTooLarge =
    newError("the compressed save is larger than the server accepts");

// Takes writes while they fit in `left` bytes; a write that does not fit
// entirely fails with errCompressedTooLarge and writes nothing.
struct capWriter final : ByteWriter {
  std::vector<uint8_t> buf;
  int64_t left = 0;

  explicit capWriter(int64_t allowance) : left(allowance) {}
  Error write(const uint8_t* p, size_t n) override {
    if (static_cast<uint64_t>(left) < n) return errCompressedTooLarge;
    buf.insert(buf.end(), p, p + n);
    left -= static_cast<int64_t>(n);
    return {};
  }
};

}  // namespace kiv
