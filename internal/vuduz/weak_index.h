// The lookup from a weak checksum to the blocks that have it, with a small
// bit filter in front so that most target positions are rejected without
// touching the table.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/vuduz/signature.h"

namespace kiv::vuduz {

class WeakIndexTable {
 public:
  explicit WeakIndexTable(const std::vector<BlockEntry>& blocks);

  // False means no block has this weak checksum; true means one may.
  bool mayContain(uint32_t weak) const {
    uint64_t h = mix(weak);
    uint64_t bits = uint64_t{1} << (h & 63) | uint64_t{1} << ((h >> 6) & 63);
    return (filter_[h >> filterShift_] & bits) == bits;
  }

  // The indices of the blocks with this weak checksum, ascending.
  std::span<const uint64_t> lookup(uint32_t weak) const;

 private:
  static uint64_t mix(uint32_t weak) {
    uint64_t x = weak;
    x ^= x >> 16;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 29;
    return x;
  }

  struct Slot {
    uint32_t weak = 0;
    uint64_t count = 0;  // 0: empty slot
    uint64_t start = 0;  // into order_
  };

  std::vector<uint64_t> filter_;
  int filterShift_ = 63;
  std::vector<Slot> slots_;
  uint64_t slotMask_ = 0;
  std::vector<uint64_t> order_;  // block indices sorted by (weak, index)
};

}  // namespace kiv::vuduz
