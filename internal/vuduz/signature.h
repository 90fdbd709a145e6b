// Block signatures (".dezivi"): a file described as fixed-size blocks, each
// with a rolling weak checksum (Adler-32) and a SHA-256, plus the file's size
// and whole SHA-256.
//
// Layout, big-endian, no padding:
//   "dezivi1" | block size u32 | file size u64 | N x (weak u32, strong[32])
//   | whole-file SHA-256[32]
// with N = ceil(file size / block size). The last block may be short; its
// hashes cover its real bytes only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "internal/vuduz/io.h"

namespace kiv::vuduz {

inline constexpr uint32_t minBlockSize = 256;
inline constexpr uint32_t maxBlockSize = 1 << 20;
inline constexpr uint32_t defaultBlockSize = 4096;
// The most block entries ReadSignature accepts (a 1 TiB file at 4 KiB
// blocks, 9 GiB of table); a larger declared count is refused up front.
inline constexpr uint64_t maxSignatureBlocks = uint64_t{1} << 28;

inline constexpr size_t signatureHeaderSize = 19;
inline constexpr size_t blockEntrySize = 36;
inline constexpr size_t signatureOverhead = signatureHeaderSize + 32;

struct BlockEntry {
  uint32_t Weak = 0;  // Adler-32 of the block
  Digest Strong{};    // SHA-256 of the block
  friend bool operator==(const BlockEntry&, const BlockEntry&) = default;
};

class WeakIndexTable;

struct Signature {
  uint32_t BlockSize = 0;
  uint64_t FileSize = 0;
  std::vector<BlockEntry> Blocks;
  Digest WholeHash{};
  // Built by Diff on first use and kept; never stored in the file.
  std::shared_ptr<const WeakIndexTable> WeakIndex;
};

// The exact, unreduced sums behind Adler-32 of data: a = sum of the bytes,
// b = sum of (len - k) x byte k. For up to maxBlockSize bytes both fit.
struct RawSums {
  uint64_t a = 0, b = 0;
};
RawSums rawSums(Bytes data);

// Adler-32 (RFC 1950) of data: s1 = 1 + a, s2 = len + b, both mod 65521.
uint32_t adler32(Bytes data);

// The weak checksum and SHA-256 of one block's bytes.
BlockEntry hashBlock(Bytes block);

// Checks a requested block size: 0 means the default; the errors are
// "block size %d below minimum %d" and "block size %d above maximum %d".
Result<uint32_t> checkBlockSize(int64_t blockSize);

// The entries of every block of data, hashed on up to `threads` threads
// (0: one per hardware thread). The result does not depend on the count.
std::vector<BlockEntry> hashBlocks(Bytes data, uint32_t blockSize, int threads);

// Reads all of r and writes its signature to w; returns the SHA-256 of what
// was read. Nothing is written when the block size is bad or reading fails
// ("read source: %w"). A BytesReader is hashed in place; other readers are
// read in batches of whole blocks.
Result<Digest> WriteSignature(Writer& w, Reader& r, int64_t blockSize, int threads = 0);

// The complete signature file for sig.
std::vector<uint8_t> encodeSignature(const Signature& sig);

// Reads exactly one signature from r (nothing after its trailer). Memory
// grows with the entries actually read, never with the declared count.
Result<Signature> ReadSignature(Reader& r);

// How many bytes ReadSignature takes from an input that begins with
// prefix: 51 + 36 × N once the 19-byte header is there, or fewer when the
// header already shows the input is no signature (a wrong magic, a block
// size out of range, more blocks than maxSignatureBlocks), since the error
// is known from those bytes. nullopt while prefix is too short to tell.
// Lets a download stop at what the header declares, and refuse a body
// that is no signature after its first bytes.
std::optional<uint64_t> signatureLength(Bytes prefix);

struct FileHash {
  Digest sum{};
  int64_t size = 0;
};
// The SHA-256 and length of everything r yields; r's errors are returned as
// they are.
Result<FileHash> HashFile(Reader& r);

}  // namespace kiv::vuduz
