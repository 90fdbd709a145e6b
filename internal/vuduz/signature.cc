#include "internal/vuduz/signature.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.h"
#include "internal/vuduz/pool.h"

namespace kiv::vuduz {
namespace {

constexpr std::string_view kMagic = "dezivi1";
constexpr uint32_t kAdlerMod = 65521;
// Blocks hashed per task, and bytes read per batch from a plain reader.
constexpr size_t kTaskBytes = size_t{1} << 20;
constexpr size_t kBatchBytes = size_t{8} << 20;
// Threads per batch: the whole hash, the read-ahead and enough block
// hashers to finish a batch before the whole hash does.
constexpr int kBatchThreads = 6;

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
uint64_t getBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Reads until buf is full or the input ends (then sets ended).
Result<size_t> fill(Reader& r, std::span<uint8_t> buf, bool& ended) {
  size_t got = 0;
  ended = false;
  while (got < buf.size()) {
    KIV_ASSIGN(size_t k, r.read(buf.subspan(got)));
    if (k == 0) {
      ended = true;
      break;
    }
    got += k;
  }
  return got;
}

uint64_t blockCount(uint64_t fileSize, uint32_t blockSize) {
  return fileSize / blockSize + (fileSize % blockSize != 0);
}

// Hashes the blocks of data (which starts at a block boundary) into out,
// and when `whole` is set, feeds data to it too. Tasks: the whole hash first
// (it is the longest), then runs of blocks.
void hashBatch(Bytes data, uint32_t n, BlockEntry* out, Sha256* whole, int threads,
               const std::function<void()>* extra = nullptr) {
  size_t blocks = data.size() / n + (data.size() % n != 0);
  size_t perTask = std::max<size_t>(1, kTaskBytes / n);
  size_t tasks = (blocks + perTask - 1) / perTask;
  size_t first = (whole ? 1 : 0) + (extra ? 1 : 0);
  if (threadCount(threads) == 1) {
    // One thread: hash each block and feed it to the whole hash while it is
    // still in cache.
    for (size_t b = 0; b < blocks; ++b) {
      Bytes blk = data.subspan(b * n, std::min<size_t>(n, data.size() - b * n));
      out[b] = hashBlock(blk);
      if (whole) whole->update(blk.data(), blk.size());
    }
    if (extra) (*extra)();
    return;
  }
  parallelFor(first + tasks, threads, [&](size_t t) {
    if (t < first) {
      if (t == 0 && whole) whole->update(data.data(), data.size());
      else (*extra)();
      return;
    }
    size_t lo = (t - first) * perTask, hi = std::min(blocks, lo + perTask);
    for (size_t b = lo; b < hi; ++b) {
      out[b] = hashBlock(data.subspan(b * n, std::min<size_t>(n, data.size() - b * n)));
    }
  });
}

Error writeSignatureBody(Writer& w, uint32_t n, uint64_t size, const std::vector<BlockEntry>& blocks,
                         const Digest& whole) {
  if (Error err = w.write(Bytes(reinterpret_cast<const uint8_t*>(kMagic.data()), kMagic.size()))) {
    return errorf("write magic: %w", err);
  }
  std::vector<uint8_t> body;
  body.reserve(12 + blocks.size() * blockEntrySize + 32);
  putU32(body, n);
  putU64(body, size);
  for (const BlockEntry& b : blocks) {
    putU32(body, b.Weak);
    body.insert(body.end(), b.Strong.begin(), b.Strong.end());
  }
  body.insert(body.end(), whole.begin(), whole.end());
  return w.write(body);
}

}  // namespace

RawSums rawSums(Bytes data) {
  const uint8_t* p = data.data();
  size_t len = data.size();
  uint64_t a = 0, b = 0;
#if defined(__SSE2__)
  // 16 bytes per step: psadbw sums the bytes, pmaddwd the bytes times their
  // weights 16..1. Appending 16 bytes adds 16 x (sum so far) to b, which
  // `prior` collects. Runs of at most 1024 steps keep every lane in 32 bits.
  const __m128i zero = _mm_setzero_si128();
  const __m128i wLo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i wHi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (len >= 16) {
    size_t steps = std::min<size_t>(len / 16, 1024);
    __m128i sum = zero, weighted = zero, prior = zero;
    for (size_t k = 0; k < steps; ++k, p += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      prior = _mm_add_epi32(prior, sum);
      sum = _mm_add_epi32(sum, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), wLo));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), wHi));
    }
    auto lanes = [](__m128i x) {
      alignas(16) uint32_t l[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(l), x);
      return uint64_t{l[0]} + l[1] + l[2] + l[3];
    };
    uint64_t bytes = steps * 16;
    b += bytes * a + lanes(weighted) + 16 * lanes(prior);
    a += lanes(sum);
    len -= bytes;
  }
#endif
  for (; len; --len) {
    a += *p++;
    b += a;
  }
  return {a, b};
}

uint32_t adler32(Bytes data) {
  uint64_t s1 = 1, s2 = 0;
  // Segments short enough that the exact sums fit in 64 bits.
  while (!data.empty()) {
    Bytes seg = data.first(std::min<size_t>(data.size(), maxBlockSize));
    RawSums r = rawSums(seg);
    s2 = (s2 + seg.size() * s1 + r.b) % kAdlerMod;
    s1 = (s1 + r.a) % kAdlerMod;
    data = data.subspan(seg.size());
  }
  return static_cast<uint32_t>(s2 << 16 | s1);
}

BlockEntry hashBlock(Bytes block) { return {adler32(block), sha256(block.data(), block.size())}; }

Result<uint32_t> checkBlockSize(int64_t blockSize) {
  if (blockSize == 0) return defaultBlockSize;
  if (blockSize < minBlockSize) return fail(errorf("block size %d below minimum %d", blockSize, minBlockSize));
  if (blockSize > maxBlockSize) return fail(errorf("block size %d above maximum %d", blockSize, maxBlockSize));
  return static_cast<uint32_t>(blockSize);
}

std::vector<BlockEntry> hashBlocks(Bytes data, uint32_t blockSize, int threads) {
  std::vector<BlockEntry> out(blockCount(data.size(), blockSize));
  hashBatch(data, blockSize, out.data(), nullptr, threads);
  return out;
}

Result<Digest> WriteSignature(Writer& w, Reader& r, int64_t blockSize, int threads) {
  KIV_ASSIGN(uint32_t n, checkBlockSize(blockSize));
  Sha256 whole;
  std::vector<BlockEntry> blocks;
  uint64_t size = 0;
  if (auto* mem = dynamic_cast<BytesReader*>(&r)) {
    Bytes data = mem->rest();
    mem->skip(data.size());
    size = data.size();
    blocks.resize(blockCount(size, n));
    hashBatch(data, n, blocks.data(), &whole, threads);
  } else {
    // Batches of whole blocks; the next batch is read while this one is
    // hashed, so the whole hash (the one serial pass) reads bytes that have
    // just been copied in and are still in cache.
    const size_t batch = std::max<size_t>(n, kBatchBytes / n * n);
    const int perBatch = std::min(threadCount(threads), kBatchThreads);
    std::vector<uint8_t> cur(batch), next(batch);
    bool ended = false;
    auto got = fill(r, cur, ended);
    if (!got) return fail(errorf("read source: %w", got.error()));
    for (size_t have = *got; have > 0;) {
      Result<size_t> ahead = size_t{0};
      bool nextEnded = true;
      std::function<void()> readAhead = [&] { ahead = fill(r, next, nextEnded); };
      size_t at = blocks.size();
      blocks.resize(at + blockCount(have, n));
      hashBatch(Bytes(cur.data(), have), n, blocks.data() + at, &whole, perBatch, ended ? nullptr : &readAhead);
      size += have;
      if (ended) break;
      if (!ahead) return fail(errorf("read source: %w", ahead.error()));
      std::swap(cur, next);
      have = *ahead;
      ended = nextEnded;
    }
  }
  Digest sum = whole.finish();
  if (Error err = writeSignatureBody(w, n, size, blocks, sum)) return fail(err);
  return sum;
}

std::vector<uint8_t> encodeSignature(const Signature& sig) {
  VectorWriter w;
  writeSignatureBody(w, sig.BlockSize, sig.FileSize, sig.Blocks, sig.WholeHash).ignore();
  return std::move(w.out);
}

std::optional<uint64_t> signatureLength(Bytes prefix) {
  if (prefix.size() < kMagic.size()) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(prefix.data()), kMagic.size()) != kMagic) return kMagic.size();
  if (prefix.size() < kMagic.size() + 4) return std::nullopt;
  uint32_t n = static_cast<uint32_t>(getBE(prefix.data() + kMagic.size(), 4));
  if (n < minBlockSize || n > maxBlockSize) return kMagic.size() + 4;
  if (prefix.size() < signatureHeaderSize) return std::nullopt;
  uint64_t count = blockCount(getBE(prefix.data() + kMagic.size() + 4, 8), n);
  if (count > maxSignatureBlocks) return signatureHeaderSize;
  return signatureOverhead + count * blockEntrySize;
}

Result<Signature> ReadSignature(Reader& r) {
  uint8_t magic[7];
  if (Error err = readFull(r, magic)) return fail(errorf("read magic: %w", err));
  std::string_view got(reinterpret_cast<const char*>(magic), sizeof magic);
  if (got != kMagic) return fail(errorf("not a dezivi file (magic = %q)", got));

  uint8_t field[8];
  if (Error err = readFull(r, std::span(field, 4))) return fail(errorf("read block size: %w", err));
  uint32_t n = static_cast<uint32_t>(getBE(field, 4));
  if (n < minBlockSize || n > maxBlockSize) return fail(errorf("block size %d out of range", n));
  if (Error err = readFull(r, std::span(field, 8))) return fail(errorf("read file size: %w", err));

  Signature sig;
  sig.BlockSize = n;
  sig.FileSize = getBE(field, 8);
  uint64_t count = blockCount(sig.FileSize, n);
  if (count > maxSignatureBlocks) {
    return fail(errorf("signature declares %d blocks (file size %d), more than the limit of %d", count,
                       sig.FileSize, maxSignatureBlocks));
  }
  // Reserve only a little up front: a damaged header may declare far more
  // blocks than the input holds, so the table grows with what is read.
  sig.Blocks.reserve(std::min<uint64_t>(count, 4096));
  for (uint64_t i = 0; i < count; ++i) {
    BlockEntry e;
    if (Error err = readFull(r, std::span(field, 4))) {
      return fail(errorf("read weak hash for block %d: %w", i, err));
    }
    e.Weak = static_cast<uint32_t>(getBE(field, 4));
    if (Error err = readFull(r, e.Strong)) return fail(errorf("read strong hash for block %d: %w", i, err));
    if (sig.Blocks.size() == sig.Blocks.capacity()) {
      try {
        sig.Blocks.reserve(std::min<uint64_t>(count, 2 * sig.Blocks.capacity()));
      } catch (const std::bad_alloc&) {
        return fail(errorf("signature of %d blocks does not fit in memory", count));
      }
    }
    sig.Blocks.push_back(e);
  }
  if (Error err = readFull(r, sig.WholeHash)) return fail(errorf("read trailer: %w", err));
  return sig;
}

Result<FileHash> HashFile(Reader& r) {
  Sha256 h;
  FileHash out;
  if (auto* mem = dynamic_cast<BytesReader*>(&r)) {
    Bytes data = mem->rest();
    mem->skip(data.size());
    out.sum = sha256(data.data(), data.size());
    out.size = static_cast<int64_t>(data.size());
    return out;
  }
  std::vector<uint8_t> buf(kTaskBytes);
  for (;;) {
    KIV_ASSIGN(size_t n, r.read(buf));
    if (n == 0) break;
    h.update(buf.data(), n);
    out.size += static_cast<int64_t>(n);
  }
  out.sum = h.finish();
  return out;
}

}  // namespace kiv::vuduz
