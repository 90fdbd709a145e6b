// Delta computation: the target as copies of whole source blocks (found
// through the source's signature alone) and literals for everything else.
//
// The rules, which fix the patch bytes: a window of exactly one block slides
// over the target; at each position the rolling weak checksum is looked up
// and, on a hit, the window's SHA-256 is compared with the blocks of that
// checksum in ascending index order (the lowest matching index wins). A match
// writes one copy of that block and moves the window past it; a miss moves
// it one byte. Bytes no match covered become one literal per gap, and fewer
// than one block's bytes after the last window are a literal too.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "internal/vuduz/io.h"
#include "internal/vuduz/patch.h"
#include "internal/vuduz/signature.h"

namespace kiv::vuduz {

// One matched window: target position and source block index.
struct Match {
  uint64_t pos = 0;
  uint64_t block = 0;
  friend bool operator==(const Match&, const Match&) = default;
};

// Builds sig.WeakIndex when it is missing (kept for later calls).
void ensureWeakIndex(Signature& sig);

// The matches the rules pick for target, in target order, found on up to
// `threads` threads (0: one per hardware thread). Candidates are found per
// chunk in parallel and stitched into the single greedy walk afterwards, so
// the result is the same for any thread count. Builds sig.WeakIndex if
// needed. chunkWindows overrides the chunk length (tests use small ones to
// exercise the stitching). REQUIRES: sig.BlockSize > 0.
std::vector<Match> findMatches(Signature& sig, Bytes target, int threads, uint64_t chunkWindows = 0);

// Writes the operations for target given its matches (from findMatches).
Error writeOps(PatchWriter& pw, const Signature& sig, Bytes target, const std::vector<Match>& matches);

struct DiffOptions {
  int threads = 0;
  // The target's SHA-256 when the caller has already computed it; Diff then
  // does not hash the target again.
  const Digest* targetHash = nullptr;
};

// Writes the operations that build the target read from r through pw (whose
// header is already written) and returns the target's SHA-256. Errors: "nil
// signature", "signature has zero block size", "read target: %w", and the
// patch writer's errors unwrapped. A BytesReader target is used in place.
Result<Digest> Diff(PatchWriter& pw, Signature* sig, Reader& target, DiffOptions opt = {});

}  // namespace kiv::vuduz
