// Random sources and targets derived from them by insertions, deletions,
// block moves and edits: the patch must rebuild the target, the rebuilt file
// must pass the signature check, and the patch bytes must not depend on the
// thread count.
#include <gtest/gtest.h>

#include <random>

#include "internal/vuduz/apply.h"
#include "internal/vuduz/diff.h"
#include "internal/vuduz/signature.h"
#include "internal/vuduz/testutil.h"

namespace kiv::vuduz {
namespace {

using testing::randomBytes;
using testing::view;

// Applies 1 to 12 random edits sized relative to n: insertions of up to 2n bytes, deletions of up
// to 3n and moves of up to 4n. An edit may thus stay inside one block or span several, and shifts
// later data off block boundaries.
std::vector<uint8_t> mutate(std::vector<uint8_t> t, std::mt19937& rng, uint32_t n) {
  // Returns a value in [0, hi), or 0 for hi = 0, where the modulo would divide by zero.
  auto pick = [&](size_t hi) { return hi ? rng() % hi : 0; };
  int edits = 1 + static_cast<int>(rng() % 12);
  for (int k = 0; k < edits; ++k) {
    switch (rng() % 4) {
      case 0: {  // insertion
        auto ins = randomBytes(1 + pick(2 * n), rng());
        t.insert(t.begin() + static_cast<std::ptrdiff_t>(pick(t.size() + 1)), ins.begin(), ins.end());
        break;
      }
      case 1: {  // deletion
        if (t.empty()) break;
        size_t at = pick(t.size()), len = std::min(t.size() - at, 1 + pick(3 * n));
        t.erase(t.begin() + static_cast<std::ptrdiff_t>(at), t.begin() + static_cast<std::ptrdiff_t>(at + len));
        break;
      }
      case 2: {  // move a run of bytes elsewhere
        if (t.size() < 2) break;
        size_t at = pick(t.size()), len = std::min(t.size() - at, 1 + pick(4 * n));
        std::vector<uint8_t> run(t.begin() + static_cast<std::ptrdiff_t>(at),
                                 t.begin() + static_cast<std::ptrdiff_t>(at + len));
        t.erase(t.begin() + static_cast<std::ptrdiff_t>(at), t.begin() + static_cast<std::ptrdiff_t>(at + len));
        // The destination is drawn after the erase, so it is valid for the shortened vector; the +
        // 1 allows the very end.
        t.insert(t.begin() + static_cast<std::ptrdiff_t>(pick(t.size() + 1)), run.begin(), run.end());
        break;
      }
      default:  // small edit in place
        // The XOR value is 1 to 255, never 0, so each step really changes the byte it picks.
        for (size_t i = 0, m = 1 + pick(8); i < m && !t.empty(); ++i) t[pick(t.size())] ^= 1 + rng() % 255;
    }
  }
  return t;
}

TEST(RoundTrip, RandomEdits) {
  std::mt19937 rng(42);
  for (uint32_t n : {256u, 1000u, 4096u}) {
    for (int iter = 0; iter < 12; ++iter) {
      // The length may be 0 and is rarely a multiple of n, so short last blocks are covered as
      // well.
      auto source = randomBytes(rng() % (60 * n), rng());
      // Wherever the 3n zeros start, they cover at least two whole aligned blocks, which then have
      // identical hashes.
      if (iter % 4 == 0) source.insert(source.end(), 3 * n, 0);  // repeated blocks
      auto target = mutate(source, rng, n);

      VectorWriter sigOut;
      BytesReader sr(view(source));
      auto srcHash = WriteSignature(sigOut, sr, n);
      ASSERT_TRUE(srcHash);
      BytesReader sigIn(view(sigOut.out));
      Signature sig = *ReadSignature(sigIn);

      std::vector<uint8_t> first;
      for (int threads : {1, 4}) {
        VectorWriter w;
        PatchWriter pw(w);
        Digest tgtHash = sha256(target.data(), target.size());
        ASSERT_FALSE(pw.WriteHeader({*srcHash, tgtHash}));
        BytesReader tr(view(target));
        // Both runs share sig, so the second reuses the weak index that Diff built and kept in the
        // first.
        ASSERT_TRUE(Diff(pw, &sig, tr, {.threads = threads}));
        ASSERT_FALSE(pw.Finish());
        // A finished patch always has a header, so first is set by the one-thread run and the
        // four-thread run is compared with it.
        if (first.empty()) first = w.out;
        ASSERT_EQ(w.out, first) << "n " << n << " iter " << iter << " threads " << threads;
      }
      ASSERT_FALSE(VerifyPatchIntegrity(view(first)));
      auto pr = OpenPatchFromBytes(view(first));
      ASSERT_TRUE(pr);
      VectorWriter out;
      readerAtFromBytes src(view(source));
      ApplyResult r = Apply(out, *pr, src, *srcHash);
      ASSERT_FALSE(r.err) << r.err.message();
      ASSERT_EQ(out.out, target) << "n " << n << " iter " << iter;

      // The rebuilt file passes the check against the target's signature.
      VectorWriter tsig;
      BytesReader tr(view(target));
      ASSERT_TRUE(WriteSignature(tsig, tr, n));
      BytesReader tsigIn(view(tsig.out));
      Signature want = *ReadSignature(tsigIn);
      BytesReader rebuilt(view(out.out));
      auto h = HashFile(rebuilt);
      // Only size and whole-file hash are compared; the block entries play no part in this check.
      EXPECT_EQ(static_cast<uint64_t>(h->size), want.FileSize);
      EXPECT_EQ(h->sum, want.WholeHash);
    }
  }
}

}  // namespace
}  // namespace kiv::vuduz
