// A reader for the delta engine's fuzz targets that hands out its input a
// few bytes at a time, so the streaming paths run next to the in-memory ones.
#pragma once

#include <algorithm>
#include <cstring>

#include "internal/vuduz/io.h"

namespace kiv::vuduz {

class TrickleReader final : public Reader {
 public:
  TrickleReader(const uint8_t* p, size_t n, size_t step) : p_(p), n_(n), step_(step) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    size_t k = std::min({buf.size(), n_ - off_, step_});
    std::memcpy(buf.data(), p_ + off_, k);
    off_ += k;
    return k;
  }

 private:
  const uint8_t* p_;
  size_t n_, step_, off_ = 0;
};

}  // namespace kiv::vuduz
