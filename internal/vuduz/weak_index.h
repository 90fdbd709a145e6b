// The lookup from a weak checksum to the blocks that have it, with a small
// bit filter in front so that most target positions are rejected without
// touching the table.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/vuduz/signature.h"

namespace kiv::vuduz {

class WeakIndexTable {
 public:
  // REQUIRES: blocks.size() <= maxSignatureBlocks (so that block indices
  // fit in 32 bits).
  explicit WeakIndexTable(const std::vector<BlockEntry>& blocks);

  // The filter in a form the hot loop keeps in registers. False from
  // mayContain means no block has this weak checksum; true means one may.
  struct Filter {
    const uint64_t* words;
    uint64_t wordMask;
    bool mayContain(uint32_t weak) const {
      uint64_t h = hash(weak);
      uint64_t bits = kBit[(h >> 20) & 63] | kBit[(h >> 26) & 63];
      return (words[(h >> 32) & wordMask] & bits) == bits;
    }
  };
  Filter filter() const { return {filter_.data(), filter_.size() - 1}; }
  bool mayContain(uint32_t weak) const { return filter().mayContain(weak); }

  // The indices of the blocks with this weak checksum, ascending.
  std::span<const uint32_t> lookup(uint32_t weak) const;

 private:
  // One multiply mixes the checksum; the filter takes its word index and
  // two bit positions from different parts of the product. It runs at
  // every target position, so it must stay a handful of instructions.
  static uint64_t hash(uint32_t weak) { return weak * 0x9e3779b97f4a7c15ULL; }
  static constexpr auto kBit = [] {
    std::array<uint64_t, 64> t{};
    for (int i = 0; i < 64; ++i) t[i] = uint64_t{1} << i;
    return t;
  }();
  static uint64_t slotHash(uint32_t weak) { return (weak * 0xc4ceb9fe1a85ec53ULL) >> 32; }

  // 12 bytes: the table has about two slots per block, and for a source
  // of millions of blocks it is the largest part of the index. Block
  // indices fit in 32 bits (see the constructor).
  struct Slot {
    uint32_t weak = 0;
    uint32_t count = 0;  // 0: empty slot
    uint32_t start = 0;  // into order_
  };

  std::vector<uint64_t> filter_;  // a power of two of words
  std::vector<Slot> slots_;
  uint64_t slotMask_ = 0;
  std::vector<uint32_t> order_;  // block indices sorted by (weak, index)
};

}  // namespace kiv::vuduz
