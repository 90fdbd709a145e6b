/*
 * Pins the patch format from both sides: the exact bytes and errors PatchWriter produces, and the
 * operations and errors the reader returns. Cases with malformed input build it by hand, mostly
 * through patchOf, which puts raw operation bytes behind a filler header and adds a matching
 * SHA-256 trailer. Opening a patch and stepping through it with Next does not check that trailer;
 * VerifyPatchIntegrity is a separate pass. Several cases run the same bytes through BytesReader
 * and ChunkedReader, which must agree down to the error text.
 */
#include "internal/vuduz/patch.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "internal/vuduz/testutil.h"

namespace kiv::vuduz {
namespace {

using testing::ChunkedReader;
using testing::copyOp;
using testing::decodeOps;
using testing::literalOp;
using testing::OpView;
using testing::toBytes;
using testing::view;

// Seven bits go in each byte, lowest first, with the high bit set on all but the last. So 300 = 2
// x 128 + 44 becomes 44 | 0x80 = 0xac, then 0x02. The largest value fills nine bytes with 63 bits
// and needs a tenth for the last one.
TEST(Varint, ShortestFormAndRoundTrip) {
  struct Case {
    uint64_t v;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {~uint64_t{0}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const Case& c : cases) {
    VectorWriter w;
    ASSERT_FALSE(writeVarint(w, c.v));
    EXPECT_EQ(w.out, c.bytes) << c.v;
    BytesReader r(view(c.bytes));
    auto got = readVarintCounted(r);
    ASSERT_TRUE(got) << c.v;
    EXPECT_EQ(got->first, c.v);
    EXPECT_EQ(got->second, static_cast<int>(c.bytes.size()));
  }
}

TEST(Varint, ReaderLimits) {
  // Nine continuation bytes with zero payload put the first tail byte at shift 63, where only bit
  // 0 still fits in 64 bits. A tenth byte of 0x02 would be bit 64, and one with its high bit set
  // asks for an eleventh byte.
  std::vector<uint8_t> nine(9, 0x80);
  auto with = [&](std::vector<uint8_t> tail) {
    auto v = nine;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> in;
    std::string err;  // empty: value 0 expected ("longer than needed" is fine)
  } cases[] = {
      {"tenth byte 0x02", with({0x02}), "varint overflow"},
      {"tenth byte high bit", with({0x80, 0x00}), "varint too long"},
      {"tenth byte 0x00", with({0x00}), ""},
      {"padded zero", {0x80, 0x00}, ""},
      {"ends inside", {0x80}, "EOF"},
      {"empty", {}, "EOF"},
  };
  for (const Case& c : cases) {
    ChunkedReader r(view(c.in), 1);
    auto got = readVarintCounted(r);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->first, 0u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

PatchHeader testHeader() {
  PatchHeader h;
  // Every byte differs, 0x00 to 0x1f for the source and 0xa0 to 0xbf for the target, so swapped or
  // shifted hashes show up in the golden comparison.
  for (int i = 0; i < 32; ++i) h.SourceHash[i] = static_cast<uint8_t>(i), h.TargetHash[i] = static_cast<uint8_t>(0xa0 + i);
  return h;
}

TEST(PatchWriter, GoldenBytes) {
  VectorWriter w;
  PatchWriter pw(w);
  PatchHeader h = testHeader();
  ASSERT_FALSE(pw.WriteHeader(h));
  ASSERT_FALSE(pw.Copy(300, 4096));
  ASSERT_FALSE(pw.Literal(view(toBytes("hi"))));
  ASSERT_FALSE(pw.Finish());
  std::vector<uint8_t> want = toBytes("deraza1");
  want.insert(want.end(), h.SourceHash.begin(), h.SourceHash.end());
  want.insert(want.end(), h.TargetHash.begin(), h.TargetHash.end());
  // Copy is 0x00, offset 300 (ac 02), length 4096 = 32 x 128 (80 20); the literal is 0x01, length
  // 2, then its bytes.
  for (int b : {0x00, 0xac, 0x02, 0x80, 0x20, 0x01, 0x02, int{'h'}, int{'i'}}) want.push_back(static_cast<uint8_t>(b));
  // The trailer covers everything before it, including the magic and both hashes.
  Digest trailer = sha256(want.data(), want.size());
  want.insert(want.end(), trailer.begin(), trailer.end());
  EXPECT_EQ(w.out, want);
  EXPECT_FALSE(VerifyPatchIntegrity(view(w.out)));
}

TEST(PatchWriter, HeaderRules) {
  VectorWriter w;
  PatchWriter pw(w);
  // The header check comes before the empty-literal shortcut, so even Literal({}) is refused here,
  // while after the header it succeeds and writes nothing.
  for (Error err : {pw.Copy(0, 1), pw.Literal({}), pw.Literal(view(toBytes("x"))), pw.Finish()}) {
    EXPECT_EQ(err.message(), "patch header not written");
  }
  EXPECT_TRUE(w.out.empty());
  ASSERT_FALSE(pw.WriteHeader(testHeader()));
  EXPECT_EQ(pw.WriteHeader(testHeader()).message(), "patch header already written");
  EXPECT_EQ(w.out.size(), patchHeaderSize);
  EXPECT_FALSE(pw.Literal({}));
  EXPECT_EQ(w.out.size(), patchHeaderSize);

  // A failed header write leaves the header unwritten.
  testing::FailingWriter bad(1);
  PatchWriter pw2(bad);
  EXPECT_EQ(pw2.WriteHeader(testHeader()).message(), "disk full");
  EXPECT_EQ(pw2.Copy(0, 1).message(), "patch header not written");
}

// Builds a patch with a correct trailer around arbitrary operation bytes, so a failing test points
// at the operations. Both header hashes are filled with 0x11 and match no real file.
std::vector<uint8_t> patchOf(const std::vector<uint8_t>& ops) {
  std::vector<uint8_t> p = toBytes("deraza1");
  p.resize(patchHeaderSize, 0x11);
  p.insert(p.end(), ops.begin(), ops.end());
  Digest t = sha256(p.data(), p.size());
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

TEST(PatchReader, SameOpsFromMemoryAndStream) {
  VectorWriter w;
  PatchWriter pw(w);
  ASSERT_FALSE(pw.WriteHeader(testHeader()));
  std::vector<uint8_t> big(10000, 'z');
  ASSERT_FALSE(pw.Literal(view(big)));
  // Neither writer nor reader checks a copy's offset against a source size, so the largest offset
  // must survive as a full ten-byte varint, and a zero-length copy is kept as an operation.
  ASSERT_FALSE(pw.Copy(~uint64_t{0}, 0));
  ASSERT_FALSE(pw.Literal(view(toBytes("tail"))));
  ASSERT_FALSE(pw.Finish());
  std::vector<OpView> want = {literalOp(big), copyOp(~uint64_t{0}, 0), literalOp(toBytes("tail"))};
  EXPECT_EQ(decodeOps(w.out), want);

  ChunkedReader r(view(w.out), 7);
  auto pr = OpenPatchSized(r, static_cast<int64_t>(w.out.size()));
  ASSERT_TRUE(pr) << pr.error().message();
  EXPECT_EQ(pr->header().TargetHash, testHeader().TargetHash);
  std::vector<OpView> got;
  Op op;
  Error err;
  // The end of the operations arrives as an error too, so the loop stops on any failure and the
  // check after it tells a normal end from a broken one.
  while (!(err = pr->Next(op))) {
    // op is reused between calls, so its data is copied out at once, and the offset is compared
    // for copies only.
    got.push_back({op.Type, op.Type == opCopy ? op.SourceOffset : 0, op.Length, {op.Data.begin(), op.Data.end()}});
  }
  EXPECT_EQ(err, errEOF);
  EXPECT_EQ(got, want);
}

TEST(PatchReader, OpenErrors) {
  auto empty = patchOf({});
  auto badMagic = empty;
  badMagic[0] = 0x01;
  struct Case {
    std::string name;
    std::vector<uint8_t> in;
    // The declared size is separate from the bytes supplied. 102 is refused although the input
    // really holds 103; the truncated inputs declare 103, pass that check and then fail in a read.
    // Twenty bytes end 13 into the source hash, giving "unexpected EOF", while 39 = 7 + 32 ends
    // exactly where the target hash starts, giving plain "EOF".
    int64_t size;
    std::string err;
  } cases[] = {
      {"102 bytes", empty, 102, "patch file too small (102 bytes; need ≥ 103 for header+trailer)"},
      {"magic", badMagic, 103, "not a zazezadi file (magic = \"\\x01eraza1\")"},
      {"short source hash", {empty.begin(), empty.begin() + 20}, 103, "read source hash: unexpected EOF"},
      {"no target hash", {empty.begin(), empty.begin() + 39}, 103, "read target hash: EOF"},
      {"short magic", {empty.begin(), empty.begin() + 3}, 103, "read magic: unexpected EOF"},
  };
  for (const Case& c : cases) {
    for (bool stream : {false, true}) {
      ChunkedReader cr(view(c.in), 5);
      BytesReader br(view(c.in));
      Reader& r = stream ? static_cast<Reader&>(cr) : br;
      auto pr = OpenPatchSized(r, c.size);
      ASSERT_FALSE(pr) << c.name;
      EXPECT_EQ(pr.error().message(), c.err) << c.name << (stream ? " (stream)" : "");
    }
  }
  // Header and trailer only: opens, and there are no operations.
  auto pr = OpenPatchFromBytes(view(empty));
  ASSERT_TRUE(pr);
  Op op;
  EXPECT_EQ(pr->Next(op), errEOF);
}

TEST(PatchReader, NextErrors) {
  std::vector<uint8_t> huge = {0x01};  // literal of 2^63 bytes
  // 2^63 is negative as an int64, so a signed comparison with the remaining bytes would let it
  // through. Its varint uses up the whole region, hence "remaining payload 0".
  appendVarint(huge, uint64_t{1} << 63);
  struct Case {
    std::string name;
    std::vector<uint8_t> ops;
    std::string err;
  } cases[] = {
      // The region is 5 bytes: the op byte and the varint leave 3.
      {"literal too long", {0x01, 0x04, 'a', 'b', 'c'}, "literal length 4 exceeds remaining payload 3"},
      {"literal 2^63", huge, "literal length 9223372036854775808 exceeds remaining payload 0"},
      {"op byte 2", {0x02}, "unknown op byte 0x02"},
      {"op byte ff", {0xff}, "unknown op byte 0xff"},
      {"literal varint overflow", {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
       "literal length: varint overflow"},
      {"copy varint too long", {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
       "copy offset: varint too long"},
  };
  for (const Case& c : cases) {
    auto p = patchOf(c.ops);
    auto pr = OpenPatchFromBytes(view(p));
    // Opening succeeds for every case because operations are decoded only by Next.
    ASSERT_TRUE(pr) << c.name;
    Op op;
    EXPECT_EQ(pr->Next(op).message(), c.err) << c.name;
  }
}

TEST(PatchReader, TruncatedStreamMessages) {
  // A declared size larger than the bytes behind it: the reads run out.
  struct Case {
    std::string name;
    std::vector<uint8_t> ops;
    std::string err;
  } cases[] = {
      {"literal length", {0x01}, "literal length: EOF"},
      {"literal payload", {0x01, 0x05, 'a'}, "literal payload: unexpected EOF"},
      {"literal payload none", {0x01, 0x05}, "literal payload: EOF"},
      {"copy offset", {0x00}, "copy offset: EOF"},
      {"copy length", {0x00, 0x05}, "copy length: EOF"},
  };
  for (const Case& c : cases) {
    auto p = toBytes("deraza1");
    p.resize(patchHeaderSize, 0);
    p.insert(p.end(), c.ops.begin(), c.ops.end());
    for (bool stream : {false, true}) {
      ChunkedReader cr(view(p), 3);
      BytesReader br(view(p));
      Reader& r = stream ? static_cast<Reader&>(cr) : br;
      // Of the 1000 declared bytes, 1000 - 103 = 897 count as operations, so a literal length of 5
      // passes the remaining-payload check and it is the read that fails.
      auto pr = OpenPatchSized(r, 1000);
      ASSERT_TRUE(pr) << c.name;
      Op op;
      EXPECT_EQ(pr->Next(op).message(), c.err) << c.name << (stream ? " (stream)" : "");
    }
  }
}

TEST(PatchReader, DamagedCopyReachingIntoTrailerEndsOps) {
  // A copy whose varints run into the trailer: remaining drops below 1 and
  // the next call reports the end; the trailer check is what catches it.
  auto p = patchOf({0x00});
  auto pr = OpenPatchFromBytes(view(p));
  ASSERT_TRUE(pr);
  Op op;
  // The region holds only the op byte, so offset and length are decoded from digest bytes. The
  // input is fixed, so those bytes are the same on every run.
  ASSERT_FALSE(pr->Next(op));
  EXPECT_EQ(pr->Next(op), errEOF);
}

TEST(VerifyPatchIntegrity, EveryByteCounts) {
  auto p = patchOf({0x01, 0x02, 'h', 'i', 0x00, 0x00, 0x10});
  ASSERT_FALSE(VerifyPatchIntegrity(view(p)));
  for (size_t i = 0; i < p.size(); ++i) {
    auto q = p;
    // Flipping a bit in the first part changes the computed digest, and flipping one in the last
    // 32 bytes changes the stored one; both must give a mismatch.
    q[i] ^= 0x40;
    Error err = VerifyPatchIntegrity(view(q));
    ASSERT_TRUE(err) << "byte " << i;
    EXPECT_EQ(err.message().rfind("patch trailer mismatch: payload sha=", 0), 0u);
  }
  std::vector<uint8_t> tiny(31);
  EXPECT_EQ(VerifyPatchIntegrity(view(tiny)).message(), "patch too small for trailer (31 bytes)");
  auto q = p;
  // Only the trailer changes, so the computed digest is still the right one and the message must
  // show both values in full.
  q.back() ^= 1;
  Digest body = sha256(q.data(), q.size() - 32);
  EXPECT_EQ(VerifyPatchIntegrity(view(q)).message(),
            sprintf("patch trailer mismatch: payload sha=%x, trailer=%x", body, view(q).last(32)));
}

}  // namespace
}  // namespace kiv::vuduz
