// Micro-benchmarks of the delta engine's inner loops. Run:
//   build/bench/vuduz_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <thread>

#include "internal/vuduz/apply.h"
#include "internal/vuduz/diff.h"
#include "internal/vuduz/signature.h"
#include "internal/vuduz/weak_index.h"

namespace kiv::vuduz {
namespace {

// 64 MiB is 67108864 bytes, a multiple of both 8 and kBlock (16384 blocks), so loops that step by
// either end exactly at the end of the data.
constexpr size_t kSize = size_t{64} << 20;
constexpr uint32_t kBlock = 4096;

// Fills a slot on its first use and returns the same bytes afterwards. Seeds that agree modulo 3
// share a slot, and whichever is asked for first decides its content; seeds 1 and 2 stay apart.
const std::vector<uint8_t>& randomData(uint32_t seed) {
  static std::vector<uint8_t> cache[3];
  auto& v = cache[seed % 3];
  if (v.empty()) {
    std::mt19937_64 rng(seed);
    v.resize(kSize);
    for (size_t i = 0; i < kSize; i += 8) {
      uint64_t x = rng();
      std::memcpy(&v[i], &x, 8);
    }
  }
  return v;
}

// The source with one small edit in every 1000 blocks and a shift.
const std::vector<uint8_t>& editedData() {
  static std::vector<uint8_t> v;
  if (v.empty()) {
    v = randomData(1);
    // The step is 4096000 bytes, so 17 bytes change, at 123, 4096123 and so on up to 65536123.
    for (size_t i = 123; i < v.size(); i += 1000 * kBlock) v[i] ^= 0x5a;
    // Three extra bytes in the middle move the whole second half off the block grid, and the
    // result is kSize + 3 bytes long.
    v.insert(v.begin() + kSize / 2, {1, 2, 3});
  }
  return v;
}

// Built once, on the first call. Benchmarks call this before their timed loop, so hashing the
// source and ensureWeakIndex are not measured.
Signature& sourceSignature() {
  static Signature sig = [] {
    Signature s;
    s.BlockSize = kBlock;
    s.FileSize = kSize;
    s.Blocks = hashBlocks(randomData(1), kBlock, 0);
    ensureWeakIndex(s);
    return s;
  }();
  return sig;
}

int threadsArg(const benchmark::State& st) {
  return st.range(0) ? static_cast<int>(st.range(0)) : static_cast<int>(std::thread::hardware_concurrency());
}

void BM_Adler32Block(benchmark::State& st) {
  const auto& d = randomData(1);
  size_t off = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(adler32(Bytes(d.data() + off, kBlock)));
    // Wraps to 0 after the last block (67104768 + 4096 = kSize), so a full block can be read at
    // every offset.
    off = (off + kBlock) % kSize;
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kBlock);
}
BENCHMARK(BM_Adler32Block);

void BM_HashBlocks(benchmark::State& st) {
  const auto& d = randomData(1);
  for (auto _ : st) benchmark::DoNotOptimize(hashBlocks(d, kBlock, threadsArg(st)));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kSize));
}
// Argument 1 runs single-threaded and 0 takes the hardware's thread count. Wall time is reported
// because work done on other threads would not show in the main thread's CPU time.
BENCHMARK(BM_HashBlocks)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WeakIndexBuild(benchmark::State& st) {
  Signature& sig = sourceSignature();
  // The table is a temporary, so its destruction is timed along with its construction.
  for (auto _ : st) benchmark::DoNotOptimize(WeakIndexTable(sig.Blocks));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * sig.Blocks.size()));
}
BENCHMARK(BM_WeakIndexBuild)->Unit(benchmark::kMillisecond);

// Nothing in common with the source: the per-byte roll and filter decide.
void BM_FindMatchesUnrelated(benchmark::State& st) {
  Signature& sig = sourceSignature();
  const auto& t = randomData(2);
  for (auto _ : st) benchmark::DoNotOptimize(findMatches(sig, t, threadsArg(st)));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kSize));
}
BENCHMARK(BM_FindMatchesUnrelated)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Mostly the source: one SHA-256 per block and a fresh Adler after each jump.
void BM_FindMatchesEdited(benchmark::State& st) {
  Signature& sig = sourceSignature();
  const auto& t = editedData();
  for (auto _ : st) benchmark::DoNotOptimize(findMatches(sig, t, threadsArg(st)));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}
BENCHMARK(BM_FindMatchesEdited)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Drops the output and reports success, so that storing the result adds nothing to the measured
// time.
class NullWriter final : public Writer {
 public:
  Error write(Bytes) override { return {}; }
};

// Copies of every block through the 64 KiB buffer, hashing the output.
void BM_ApplyCopies(benchmark::State& st) {
  const auto& src = randomData(1);
  // Copying every block in order rebuilds the source, so one digest serves for both hashes of the
  // header.
  Digest srcHash = sha256(src.data(), src.size());
  VectorWriter w;
  PatchWriter pw(w);
  (void)pw.WriteHeader({srcHash, srcHash});
  for (uint64_t off = 0; off < kSize; off += kBlock) (void)pw.Copy(off, kBlock);
  (void)pw.Finish();
  // The patch is written once above, but opened anew in each iteration, so opening it counts
  // towards the time.
  for (auto _ : st) {
    auto pr = OpenPatchFromBytes(w.out);
    readerAtFromBytes ra(src);
    NullWriter out;
    benchmark::DoNotOptimize(Apply(out, *pr, ra, srcHash));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kSize));
}
BENCHMARK(BM_ApplyCopies)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::vuduz

BENCHMARK_MAIN();
