// A gzip stream read once with a place noted at every block boundary, then
// read again through those places: from each place, and from offsets the
// input itself chooses, forward and back. Whatever the stream (members one
// after another, header fields, stored and fixed and dynamic blocks), a
// stream that read through once must read again to the same bytes; any
// difference or failure is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "saves/archive/gzip.h"

namespace {

// Reads out.size() - at bytes from at on, or stops the run.
void readAgain(kiv::GunzipCursor& again, const std::vector<uint8_t>& out, uint64_t at, size_t most) {
  std::vector<uint8_t> buf(std::min<size_t>(most, out.size() - at) + 1);
  size_t done = 0;
  while (done + 1 < buf.size()) {
    auto n = again.readAt(std::span<uint8_t>(buf).subspan(done, buf.size() - 1 - done), at + done);
    if (!n || *n == 0) __builtin_trap();
    done += *n;
  }
  if (std::memcmp(buf.data(), out.data() + at, done) != 0) __builtin_trap();
  if (at + done == out.size()) {
    auto end = again.readAt(std::span<uint8_t>(buf).first(1), out.size());
    if (!end || *end != 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto gz = kiv::GunzipReader::open(in);
  if (!gz) return 0;
  (*gz)->keepIndex(1);
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*gz)->read(buf);
    if (!n) return 0;
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
    // A small bound keeps a decompression bomb from running long.
    if (out.size() > (4 << 20)) return 0;
  }
  const kiv::GunzipIndex index = (*gz)->takeIndex();
  if (!out.empty() && (index.points.empty() || index.points.front().out != 0)) __builtin_trap();
  kiv::GunzipCursor again(in, index);
  for (size_t i = 0; i < index.points.size() && i < 64; i++) readAgain(again, out, index.points[i].out, 300);
  // Offsets from the input's last bytes, the later one first.
  uint64_t pick = 0;
  for (size_t i = 0; i < 8 && i < size; i++) pick = pick << 8 | data[size - 1 - i];
  const uint64_t a = pick % (out.size() + 1), b = (pick >> 32) % (out.size() + 1);
  readAgain(again, out, std::max(a, b), out.size());
  readAgain(again, out, std::min(a, b), out.size());
  return 0;
}
