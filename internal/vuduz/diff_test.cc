/*
 * Checks Diff and findMatches three ways: against operations listed by hand, against a plain
 * byte-at-a-time version of the matching rules, and, for parallel runs, against the
 * single-threaded walk. A source goes through signatureOf to become a signature, and diffPatch
 * then turns a target into a complete patch. That patch is either decoded into operations or
 * compared byte for byte with the one from referencePatch, which shares the PatchWriter but none
 * of the search code.
 */
#include "internal/vuduz/diff.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/vuduz/testutil.h"

namespace kiv::vuduz {
namespace {

using testing::copyOp;
using testing::decodeOps;
using testing::literalOp;
using testing::OpView;
using testing::randomBytes;
using testing::view;

// Writes the signature out and reads it back, so the tests run Diff on a signature that has been
// through its stored form.
Signature signatureOf(const std::vector<uint8_t>& source, uint32_t n) {
  VectorWriter w;
  BytesReader r(view(source));
  EXPECT_TRUE(WriteSignature(w, r, n, 1));
  BytesReader back(view(w.out));
  return *ReadSignature(back);
}

// Takes the signature by value: Diff fills in WeakIndex when it is missing, and here that changes
// only the copy.
std::vector<uint8_t> diffPatch(Signature sig, const std::vector<uint8_t>& target, int threads) {
  VectorWriter w;
  PatchWriter pw(w);
  // An Error tests true on failure, so EXPECT_FALSE means the write succeeded. The hashes in this
  // header stay zero, because Diff returns the target hash and leaves the header to its caller.
  EXPECT_FALSE(pw.WriteHeader({}));
  BytesReader r(view(target));
  auto sum = Diff(pw, &sig, r, {.threads = threads});
  EXPECT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(*sum, sha256(target.data(), target.size()));
  EXPECT_FALSE(pw.Finish());
  return w.out;
}

// The rules written out the plain way: a map probe and a byte-wise roll at
// every position, a pending literal buffer. Diff must produce the same bytes.
std::vector<uint8_t> referencePatch(const Signature& sig, const std::vector<uint8_t>& t) {
  VectorWriter w;
  PatchWriter pw(w);
  EXPECT_FALSE(pw.WriteHeader({}));
  const int64_t n = sig.BlockSize, len = static_cast<int64_t>(t.size());
  std::map<uint32_t, std::vector<size_t>> index;
  // Pushing in index order keeps each list ascending, so the first strong match below is also the
  // lowest block.
  for (size_t i = 0; i < sig.Blocks.size(); ++i) index[sig.Blocks[i].Weak].push_back(i);
  auto finish = [&] {
    EXPECT_FALSE(pw.Finish());
    return w.out;
  };
  // This has to come before fresh(), which reads n bytes starting at pos.
  if (len < n) {
    EXPECT_FALSE(pw.Literal(view(t)));
    return finish();
  }
  int64_t s1 = 1, s2 = 0, pos = 0;
  auto fresh = [&] {
    // Computes the two Adler-32 sums of the window at pos from scratch; this is needed at the
    // start and after each match, when the window jumps instead of rolling.
    s1 = 1, s2 = 0;
    for (int64_t k = 0; k < n; ++k) s1 = (s1 + t[pos + k]) % 65521, s2 = (s2 + s1) % 65521;
  };
  fresh();
  std::vector<uint8_t> pending;
  for (;;) {
    int64_t taken = -1;
    if (auto it = index.find(static_cast<uint32_t>(s2 << 16 | s1)); it != index.end()) {
      Digest d = sha256(&t[pos], n);
      for (size_t e : it->second) {
        if (sig.Blocks[e].Strong == d) {
          taken = static_cast<int64_t>(e);
          break;
        }
      }
    }
    if (taken < 0) {
      pending.push_back(t[pos]);
      // This was the last window. Its first byte is already pending, so the other n - 1 bytes join
      // it and end the patch as one literal.
      if (pos + n == len) {
        pending.insert(pending.end(), t.begin() + pos + 1, t.end());
        EXPECT_FALSE(pw.Literal(view(pending)));
        return finish();
      }
      int64_t o = t[pos], i = t[pos + n];
      s1 = ((s1 + i - o) % 65521 + 65521) % 65521;
      // Uses the s1 just updated. With n = 2 and bytes 1, 2, 3 the sums go from (4, 6) to s1 = 4 +
      // 3 - 1 = 6 and s2 = 6 + 6 - 2 * 1 - 1 = 9, the same as summing 2, 3 afresh. Adding 65521
      // before the second remainder keeps a negative difference in range.
      s2 = ((s2 + s1 - n * o - 1) % 65521 + 65521) % 65521;
      ++pos;
      continue;
    }
    // Between two adjacent matches pending is empty, and Literal then writes nothing.
    EXPECT_FALSE(pw.Literal(view(pending)));
    pending.clear();
    uint64_t length = n;
    if (taken == static_cast<int64_t>(sig.Blocks.size()) - 1 && sig.FileSize % n != 0) {
      length = sig.FileSize - taken * n;
    }
    EXPECT_FALSE(pw.Copy(taken * n, length));
    // The next window would end at pos + 2n. With n = 256 and 1031 bytes, a match at 768 gives
    // 1280 > 1031, so the 7 bytes from 1024 on become the final literal.
    if (pos + 2 * n > len) {
      EXPECT_FALSE(pw.Literal(view(t).subspan(pos + n)));
      return finish();
    }
    pos += n;
    fresh();
  }
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t lo, size_t hi) {
  return {v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(hi)};
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Diff, EdgeCases) {
  const uint32_t n = 256;
  auto src = randomBytes(4 * n, 10);      // k = 4 whole blocks
  auto srcR = randomBytes(4 * n + 7, 11);  // k = 4 and r = 7
  // A window with the same Adler-32 as block 0 but other bytes: +1, -2, +1
  // on three neighbouring bytes keeps both sums.
  auto twin = slice(src, 0, n);
  // In the second sum bytes 10, 11 and 12 weigh 246, 245 and 244 when n = 256, so the change is
  // 246 - 490 + 244 = 0.
  twin[10] = static_cast<uint8_t>(twin[10] + 1), twin[11] = static_cast<uint8_t>(twin[11] - 2),
  twin[12] = static_cast<uint8_t>(twin[12] + 1);
  // The sums stay equal only if none of the three bytes wrapped around in uint8_t; this stops the
  // test if the random data ever breaks that.
  ASSERT_EQ(adler32(view(twin)), adler32(view(src).first(n)));
  ASSERT_NE(twin, slice(src, 0, n));
  // One byte short of a window, so after a matched block it can't be looked up at all, and with
  // one byte added it makes exactly one window.
  auto garbage = randomBytes(n - 1, 12);
  struct Case {
    std::string name;
    const std::vector<uint8_t>& source;
    std::vector<uint8_t> target;
    std::vector<OpView> ops;
  } cases[] = {
      {"empty target", src, {}, {}},
      {"shorter than a block", src, slice(src, 0, n - 1), {literalOp(slice(src, 0, n - 1))}},
      {"equal, k blocks", src, src, {copyOp(0, n), copyOp(n, n), copyOp(2 * n, n), copyOp(3 * n, n)}},
      {"equal, short last block", srcR, srcR,
       {copyOp(0, n), copyOp(n, n), copyOp(2 * n, n), copyOp(3 * n, n), literalOp(slice(srcR, 4 * n, 4 * n + 7))}},
      {"byte inserted at front", src, cat({{0x5a}, src}),
       {literalOp({0x5a}), copyOp(0, n), copyOp(n, n), copyOp(2 * n, n), copyOp(3 * n, n)}},
      {"one block of nothing known", src, cat({garbage, {1}}),
       {literalOp(cat({garbage, {1}}))}},
      {"block then garbage", src, cat({slice(src, n, 2 * n), garbage}), {copyOp(n, n), literalOp(garbage)}},
      {"weak hit, strong miss", src, twin, {literalOp(twin)}},
      {"blocks out of order", src, cat({slice(src, 3 * n, 4 * n), {9, 9}, slice(src, 0, n)}),
       {copyOp(3 * n, n), literalOp({9, 9}), copyOp(0, n)}},
  };
  for (const Case& c : cases) {
    Signature sig = signatureOf(c.source, n);
    auto patch = diffPatch(sig, c.target, 1);
    // The listed operations pin down the intended result, while the byte comparison below also
    // covers the encoding and the trailer.
    EXPECT_EQ(decodeOps(patch), c.ops) << c.name;
    EXPECT_EQ(patch, referencePatch(sig, c.target)) << c.name;
  }
}

TEST(Diff, DuplicateBlocksUseLowestIndex) {
  const uint32_t n = 256;
  auto src = randomBytes(8 * n, 13);
  std::copy_n(src.begin() + 2 * n, n, src.begin() + 5 * n);  // blocks 2 and 5 equal
  Signature sig = signatureOf(src, n);
  auto block = slice(src, 5 * n, 6 * n);
  auto ops = decodeOps(diffPatch(sig, cat({block, {7}, block}), 3));
  // The copied bytes came from block 5, but the expected offset is 512 (block 2), not 1280.
  EXPECT_EQ(ops, (std::vector<OpView>{copyOp(2 * n, n), literalOp({7}), copyOp(2 * n, n)}));
}

TEST(Diff, Errors) {
  VectorWriter w;
  PatchWriter pw(w);
  BytesReader r({});
  // The signature checks come before any read, so r can serve both of these calls.
  EXPECT_EQ(Diff(pw, nullptr, r).error().message(), "nil signature");
  Signature zero;
  EXPECT_EQ(Diff(pw, &zero, r).error().message(), "signature has zero block size");
  testing::FailingReader bad(newError("gone"));
  Signature sig = signatureOf(randomBytes(300, 1), 256);
  // Diff reads the whole target before it writes, so the read error shows up here although pw has
  // no header.
  EXPECT_EQ(Diff(pw, &sig, bad).error().message(), "read target: gone");
  // The writer's errors come back unwrapped (here: the header is missing).
  std::vector<uint8_t> target = randomBytes(10, 2);
  // Ten bytes are less than one block, so the first write Diff attempts is a literal.
  BytesReader t(view(target));
  EXPECT_EQ(Diff(pw, &sig, t).error().message(), "patch header not written");
}

// Targets where the stitching of parallel chunks is exercised hardest: long
// runs that match at every offset (all zeros, short periods), so chunk walks
// that start at a different phase never meet the true walk by themselves.
TEST(Diff, ParallelMatchesEqualSequentialWalk) {
  struct Case {
    std::string name;
    std::vector<uint8_t> source, target;
    uint32_t n;
  };
  std::vector<Case> cases;
  auto rnd = randomBytes(200000, 20);
  auto edited = rnd;
  for (size_t i = 500; i < edited.size(); i += 3001) edited[i] ^= 0x55;
  // The insertion moves what follows 3 bytes later, and the removal below then leaves the rest 97
  // bytes earlier than in the source, so matches have to be found at shifted offsets.
  edited.insert(edited.begin() + 7777, {1, 2, 3});
  edited.erase(edited.begin() + 50000, edited.begin() + 50100);
  cases.push_back({"edited random", rnd, edited, 256});
  // Each window here matches block 0, so a walk keeps stepping 256 bytes from wherever it began.
  // From position 0 that makes 585 copies and leaves a literal of 241 bytes.
  cases.push_back({"all zeros", std::vector<uint8_t>(20000, 0), std::vector<uint8_t>(150001, 0), 256});
  std::vector<uint8_t> periodic(150000);
  // The cast wraps 256 to 299 round to 0 to 43, but the sequence as a whole still repeats every
  // 300 bytes.
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<uint8_t>(i % 300);
  cases.push_back({"period 300", slice(periodic, 0, 3000), cat({{4}, periodic}), 256});
  auto mixed = cat({std::vector<uint8_t>(5000, 0), slice(rnd, 0, 40000), std::vector<uint8_t>(777, 0),
                    slice(rnd, 3, 30000)});
  // The second random run in the target starts 3 bytes into a source block, so its first whole
  // block begins 997 bytes later.
  cases.push_back({"zeros and random", cat({std::vector<uint8_t>(2000, 0), slice(rnd, 0, 50000)}), mixed, 1000});
  for (Case& c : cases) {
    Signature sig = signatureOf(c.source, c.n);
    // One thread takes the path without chunks, which makes this the plain greedy walk the others
    // must equal. It also builds the index that the calls below reuse.
    auto want = findMatches(sig, view(c.target), 1);
    for (int threads : {2, 7}) {
      // Zero selects the default length, which exceeds these targets and so gives a single chunk;
      // the other values force stitching. A length of n + 1 shifts the starting phase of each
      // chunk by one byte.
      for (uint64_t chunk : {uint64_t{0}, uint64_t{c.n}, uint64_t{c.n + 1}, uint64_t{3 * c.n + 17}}) {
        EXPECT_EQ(findMatches(sig, view(c.target), threads, chunk), want)
            << c.name << " threads " << threads << " chunk " << chunk;
      }
    }
    // With four threads Diff hashes the target beside the search, so this also covers that path.
    EXPECT_EQ(diffPatch(sig, c.target, 4), referencePatch(sig, c.target)) << c.name;
  }
}

}  // namespace
}  // namespace kiv::vuduz
