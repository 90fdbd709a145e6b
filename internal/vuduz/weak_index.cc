#include "internal/vuduz/weak_index.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <numeric>

namespace kiv::vuduz {
namespace {

// About 32 filter bits per block keeps false positives near 0.4%; the cap
// keeps the filter inside a core's cache for very large signatures.
constexpr uint64_t kFilterBitsPerBlock = 32;
constexpr uint64_t kMaxFilterWords = uint64_t{1} << 17;  // 1 MiB

}  // namespace

static_assert(maxSignatureBlocks <= UINT32_MAX);

WeakIndexTable::WeakIndexTable(const std::vector<BlockEntry>& blocks) {
  if (blocks.size() > maxSignatureBlocks) std::abort();  // callers refuse such sources first
  uint64_t words = std::bit_ceil(std::max<uint64_t>(2, blocks.size() * kFilterBitsPerBlock / 64));
  words = std::min(words, kMaxFilterWords);
  filter_.assign(words, 0);

  order_.resize(blocks.size());
  std::iota(order_.begin(), order_.end(), uint32_t{0});
  // Ties go by index, as a stable sort would keep them, without the
  // stable sort's buffer of half the array.
  std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    return blocks[a].Weak != blocks[b].Weak ? blocks[a].Weak < blocks[b].Weak : a < b;
  });

  size_t distinct = 0;
  for (size_t i = 0; i < order_.size(); ++i) {
    distinct += i == 0 || blocks[order_[i]].Weak != blocks[order_[i - 1]].Weak;
  }
  slots_.assign(std::bit_ceil(std::max<size_t>(2, distinct * 2)), Slot{});
  slotMask_ = slots_.size() - 1;
  for (size_t i = 0; i < order_.size();) {
    uint32_t weak = blocks[order_[i]].Weak;
    size_t j = i;
    while (j < order_.size() && blocks[order_[j]].Weak == weak) ++j;
    uint64_t h = hash(weak);
    filter_[(h >> 32) & (words - 1)] |= kBit[(h >> 20) & 63] | kBit[(h >> 26) & 63];
    for (uint64_t s = slotHash(weak) & slotMask_;; s = (s + 1) & slotMask_) {
      if (slots_[s].count == 0) {
        slots_[s] = Slot{weak, static_cast<uint32_t>(j - i), static_cast<uint32_t>(i)};
        break;
      }
    }
    i = j;
  }
}

std::span<const uint32_t> WeakIndexTable::lookup(uint32_t weak) const {
  for (uint64_t s = slotHash(weak) & slotMask_;; s = (s + 1) & slotMask_) {
    const Slot& slot = slots_[s];
    if (slot.count == 0) return {};
    if (slot.weak == weak) return std::span(order_).subspan(slot.start, slot.count);
  }
}

}  // namespace kiv::vuduz
