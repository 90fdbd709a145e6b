// Patches (".zazezadi"): the operations that turn one exact source into one
// exact target.
//
// Layout: "deraza1" | source SHA-256[32] | target SHA-256[32] | operations |
// trailer: SHA-256 of everything before it. Operations:
//   copy     0x00, source offset varint, length varint
//   literal  0x01, length varint, that many bytes
// Varints are base-128, least significant group first, high bit set on every
// byte but the last; at most ten bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "internal/vuduz/io.h"

namespace kiv::vuduz {

// Magic, both hashes and the trailer: the size of a patch with no operations.
inline constexpr int64_t minPatchSize = 103;
inline constexpr size_t patchHeaderSize = 71;
inline constexpr size_t maxVarintLen = 10;
// Writers that hash what they pass on do so in slices of this size.
inline constexpr size_t teeSlice = size_t{1} << 20;

struct PatchHeader {
  Digest SourceHash{};
  Digest TargetHash{};
};

inline constexpr uint8_t opCopy = 0;
inline constexpr uint8_t opLiteral = 1;

struct Op {
  uint8_t Type = 0;
  uint64_t SourceOffset = 0;  // copies only
  uint64_t Length = 0;
  // A literal's bytes: a view into `buffer`, or straight into the patch when
  // it is held in memory. Valid until the next call of Next.
  Bytes Data;
  std::vector<uint8_t> buffer;  // reused from call to call
};

// Writes the shortest varint form of v to out (room for maxVarintLen bytes)
// and returns its length.
size_t encodeVarint(uint8_t* out, uint64_t v);
// The shortest varint form of v appended to out.
void appendVarint(std::vector<uint8_t>& out, uint64_t v);
// Writes the shortest form of v in one write.
Error writeVarint(Writer& w, uint64_t v);
// Reads one varint; returns the value and the number of bytes it took.
// Errors: "varint overflow", "varint too long", or the reader's own error.
Result<std::pair<uint64_t, int>> readVarintCounted(Reader& r);

// Writes a patch: WriteHeader, then Copy and Literal in target order, then
// Finish once. Operations go straight to the destination; only the running
// hash of everything written is kept.
class PatchWriter {
 public:
  explicit PatchWriter(Writer& w) : w_(w) {}
  Error WriteHeader(const PatchHeader& h);
  Error Copy(uint64_t sourceOffset, uint64_t length);
  // Writes nothing for empty data.
  Error Literal(Bytes data);
  // Writes the trailer (not part of its own hash).
  Error Finish();

 private:
  Error tee(Bytes data);
  Writer& w_;
  Sha256 hashed_;
  bool wroteHd_ = false;
};

inline PatchWriter NewPatchWriter(Writer& w) { return PatchWriter(w); }

// Reads the operations of a patch. Positioned at the first operation after
// opening; the trailer is neither read nor checked.
class PatchReader {
 public:
  const PatchHeader& header() const { return header_; }
  // Bytes of the operation region not consumed yet.
  int64_t remaining() const { return remaining_; }
  // Whether the patch is held in memory, so that a literal's Data stays
  // valid as long as the patch's bytes do (not only until the next op).
  bool inMemory() const { return mem_ != nullptr; }
  // Fills op with the next operation. Returns errEOF itself (not wrapped)
  // when the operations are exhausted.
  Error Next(Op& op);

 private:
  friend Result<PatchReader> OpenPatchSized(Reader& r, int64_t size);
  friend Result<PatchReader> OpenPatchFromBytes(Bytes patch);
  Error readExact(std::span<uint8_t> buf);
  Result<std::pair<uint64_t, int>> varint();

  Reader* r_ = nullptr;
  BytesReader* mem_ = nullptr;  // set when the patch is in memory
  std::unique_ptr<Reader> owned_;
  PatchHeader header_;
  int64_t remaining_ = 0;
};

// Opens a patch of `size` bytes read from r, which must outlive the reader.
Result<PatchReader> OpenPatchSized(Reader& r, int64_t size);
// Opens a patch held in memory; the bytes must outlive the reader.
Result<PatchReader> OpenPatchFromBytes(Bytes patch);

// Checks that the last 32 bytes are the SHA-256 of everything before them.
Error VerifyPatchIntegrity(Bytes patch);

}  // namespace kiv::vuduz
