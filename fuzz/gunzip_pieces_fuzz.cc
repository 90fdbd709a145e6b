// A gzip stream read on one thread, and again in pieces on a pool, with
// zones of a few bytes so that even a small input has many: both must give
// the same bytes and end the same way, with the same error or none. The
// places the pieced read notes must read again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "saves/archive/gzip.h"

namespace {

// The stream's bytes, then "|" and its end: "(end)" or the error.
std::string readWhole(std::span<const uint8_t> in, int threads, size_t zone, kiv::GunzipIndex* index) {
  auto gz = kiv::GunzipReader::open(in, threads, zone);
  if (!gz) return "|(open) " + gz.error().message();
  if (index) (*gz)->keepIndex(64);
  std::string out;
  uint8_t buf[1000];
  for (;;) {
    auto n = (*gz)->read(buf);
    if (!n) return out + "|" + n.error().message();
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
    // A small bound keeps a decompression bomb from running long.
    if (out.size() > (4 << 20)) return out + "|(long)";
  }
  if (index) *index = (*gz)->takeIndex();
  return out + "|(end)";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const std::string once = readWhole(in, 1, kiv::GunzipReader::kPieceZone, nullptr);
  if (once.ends_with("|(long)")) return 0;
  kiv::GunzipIndex index;
  const size_t zone = 16 + (size ? data[size - 1] % 64 : 0);
  const std::string pieced = readWhole(in, 2, zone, &index);
  if (pieced != once) __builtin_trap();
  if (!once.ends_with("|(end)")) return 0;
  const std::string out = once.substr(0, once.size() - 6);
  if (!out.empty() && (index.points.empty() || index.points.front().out != 0)) __builtin_trap();
  kiv::GunzipCursor again(in, index);
  for (size_t i = 0; i < index.points.size() && i < 32; i++) {
    const uint64_t at = index.points[i].out;
    std::vector<uint8_t> buf(std::min<size_t>(200, out.size() - at));
    if (buf.empty()) continue;
    size_t done = 0;
    while (done < buf.size()) {
      auto n = again.readAt(std::span<uint8_t>(buf).subspan(done), at + done);
      if (!n || *n == 0) __builtin_trap();
      done += *n;
    }
    if (std::memcmp(buf.data(), out.data() + at, buf.size()) != 0) __builtin_trap();
  }
  return 0;
}
