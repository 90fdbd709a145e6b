// Patch application: rebuilds the target from the source and a patch,
// refusing a source the patch was not made for and proving at the end that
// the output is the target the patch names.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "internal/vuduz/io.h"
#include "internal/vuduz/patch.h"

namespace kiv::vuduz {

inline constexpr size_t copyBufferSize = 65536;

struct ApplyResult {
  // The SHA-256 of everything written: set on success and on a target hash
  // mismatch, all zeros on other errors.
  Digest target{};
  Error err;
};

// Streams the operations of pr into dst, copying source ranges from src.
// sourceHash is the caller's SHA-256 of the whole source. Bytes written
// before an error stay written: the caller holds them back until success.
// With threads above 1, a source and a patch both held in memory
// (readerAtFromBytes, OpenPatchFromBytes) are copied straight from their
// bytes while a thread of its own hashes the output; the result and the
// errors are the same either way.
ApplyResult Apply(Writer& dst, PatchReader& pr, ReaderAt& src, const Digest& sourceHash, int threads = 1);

// Appends source bytes [off, off + length) to w through one 64 KiB buffer
// (buf, reused when given). Errors: "write copy: %w", "read source at %d: %w".
Error copyFromSource(Writer& w, ReaderAt& src, uint64_t off, uint64_t length,
                     std::vector<uint8_t>* buf = nullptr);

}  // namespace kiv::vuduz
