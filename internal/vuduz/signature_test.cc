/*
 * Runs input through WriteSignature into a VectorWriter, then reads the bytes back with
 * ReadSignature or compares them with hand-made ones. The layout relied on is a 7-byte magic, a
 * big-endian 4-byte block size and 8-byte file size, 36 bytes per block (4 weak, 32 strong) and a
 * 32-byte SHA-256 of the whole input. Random inputs come from fixed seeds, so a failure repeats.
 * Whole-stream hashing and positional reads over memory are covered at the end.
 */
#include "internal/vuduz/signature.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "internal/vuduz/testutil.h"

namespace kiv::vuduz {
namespace {

using testing::ChunkedReader;
using testing::randomBytes;
using testing::toBytes;
using testing::view;

// Uses EXPECT because gtest's fatal assertions need a function returning void; after a failure the
// caller still gets whatever was written.
std::vector<uint8_t> sign(const std::vector<uint8_t>& data, int64_t blockSize, int threads = 0) {
  VectorWriter w;
  BytesReader r(view(data));
  auto sum = WriteSignature(w, r, blockSize, threads);
  EXPECT_TRUE(sum.has_value()) << sum.error().message();
  return w.out;
}

// Takes two digits at a time, so an odd last digit is dropped.
std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Signature, GoldenBytes) {
  const std::string emptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // Appears twice in the expected bytes: with a single block, the strong hash and the trailer
  // cover the same input. The weak sum is s1 = 1 + 97 + 98 + 99 = 295 = 0x127 and s2 = 98 + 196 +
  // 295 = 589 = 0x24d.
  const std::string abcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Empty input, default block size: magic, 4096, size 0, no entries, SHA of nothing.
  EXPECT_EQ(sign({}, 0), fromHex("64657a69766931" "00001000" "0000000000000000" + emptySha));
  // "abc" in one short block: Adler-32 of "abc" is 0x024d0127.
  EXPECT_EQ(sign(toBytes("abc"), 256),
            fromHex("64657a69766931" "00000100" "0000000000000003" "024d0127" + abcSha + abcSha));
}

TEST(Signature, BlockCountsAndShortLastBlock) {
  const uint32_t n = 256;
  auto data = randomBytes(3 * n + 1, 1);
  // 768 bytes give three full blocks; 769 bytes add a fourth of one byte.
  for (size_t size : {size_t{3} * n, size_t{3} * n + 1}) {
    std::vector<uint8_t> in(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
    auto bytes = sign(in, n);
    BytesReader r(view(bytes));
    auto sig = ReadSignature(r);
    ASSERT_TRUE(sig) << sig.error().message();
    ASSERT_EQ(sig->Blocks.size(), size / n + (size % n != 0));
    EXPECT_EQ(bytes.size(), signatureOverhead + blockEntrySize * sig->Blocks.size());
    for (size_t i = 0; i < sig->Blocks.size(); ++i) {
      // For i = 3 of the longer input the length is min(256, 769 - 768) = 1, so the short block is
      // hashed without padding.
      Bytes blk = view(in).subspan(i * n, std::min<size_t>(n, size - i * n));
      EXPECT_EQ(sig->Blocks[i], hashBlock(blk)) << "block " << i;
    }
    EXPECT_EQ(sig->WholeHash, sha256(in.data(), in.size()));
  }
  // The last entry of the 3n+1 input covers its one byte: s1 = s2 = 1 + b.
  uint32_t b = data[3 * n];
  EXPECT_EQ(hashBlock(Bytes(&data[3 * n], 1)).Weak, (1 + b) << 16 | (1 + b));
}

TEST(Signature, Adler32MatchesByteByByteDefinition) {
  // Long enough to cross the deferred-reduction chunk several times, and all
  // 0xff so the sums grow as fast as they can.
  for (auto data : {std::vector<uint8_t>(20000, 0xff), randomBytes(12345, 2)}) {
    // Reducing after each byte keeps both sums below 65521. For the 20000 bytes of 0xff an
    // unreduced s2 would reach about 5.1e10, past 32 bits, so a reduction that comes too late in
    // adler32 shows as a mismatch.
    uint32_t s1 = 1, s2 = 0;
    for (uint8_t c : data) {
      s1 = (s1 + c) % 65521;
      s2 = (s2 + s1) % 65521;
    }
    EXPECT_EQ(adler32(view(data)), s2 << 16 | s1);
  }
}

TEST(Signature, WriterBlockSizeLimits) {
  struct Case {
    int64_t size;
    std::string err;  // empty: accepted
  } cases[] = {
      {256, ""},
      {1048576, ""},
      {255, "block size 255 below minimum 256"},
      {1048577, "block size 1048577 above maximum 1048576"},
      {-1, "block size -1 below minimum 256"},
  };
  // Both limits are themselves accepted. Size 0 is not in the table because it selects the default
  // of 4096, as GoldenBytes shows.
  for (const Case& c : cases) {
    VectorWriter w;
    auto data = randomBytes(1000, 3);
    BytesReader r(view(data));
    auto sum = WriteSignature(w, r, c.size);
    if (c.err.empty()) {
      EXPECT_TRUE(sum) << c.size;
    } else {
      ASSERT_FALSE(sum) << c.size;
      EXPECT_EQ(sum.error().message(), c.err);
      // A refused size must leave the output untouched, without even a header.
      EXPECT_TRUE(w.out.empty());
    }
  }
}

TEST(Signature, SameBytesForAnyThreadCountAndReader) {
  auto data = randomBytes((5 << 20) + 77, 4);  // several hashing batches
  // The one-thread result from memory is the reference for the other runs.
  auto want = sign(data, 4096, 1);
  for (int threads : {2, 5, 16}) EXPECT_EQ(sign(data, 4096, threads), want) << threads;
  for (int threads : {1, 6}) {
    VectorWriter w;
    // 100000 is 24 * 4096 + 1696, so reads end inside a block and the rest of that block has to
    // come from the next read.
    ChunkedReader r(view(data), 100000);
    ASSERT_TRUE(WriteSignature(w, r, 4096, threads));
    EXPECT_EQ(w.out, want) << "streamed, threads " << threads;
  }
}

TEST(Signature, ReadErrorWritesNothing) {
  VectorWriter w;
  testing::FailingReader r(newError("device gone"));
  auto sum = WriteSignature(w, r, 0);
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().message(), "read source: device gone");
  // Holds only if the header is not put out before the source has been read.
  EXPECT_TRUE(w.out.empty());
}

// Builds the 19 bytes ahead of the entries by hand, so that tests can declare sizes the writer
// refuses or that no real input has. The most significant byte goes first: 4096 becomes 00 00 10
// 00.
std::vector<uint8_t> header(uint32_t blockSize, uint64_t fileSize) {
  std::vector<uint8_t> out = toBytes("dezivi1");
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(blockSize >> s));
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(fileSize >> s));
  return out;
}

// Plain EOF means the input ended exactly between two fields, unexpected EOF that it ended inside
// one. Blocks count from 0: block 3 starts at 19 + 3 * 36 = 127, so the cut at 137 leaves its 4
// weak bytes and 6 of its 32 strong ones.
TEST(Signature, ReaderErrors) {
  auto good = sign(randomBytes(5 * 256, 5), 256);  // five entries
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
  auto badMagic = good;
  // Index 6 is the last magic byte; a newline there also checks that the message escapes it.
  badMagic[6] = '\n';
  struct Case {
    std::string name;
    std::vector<uint8_t> in;
    std::string err;
  } cases[] = {
      {"empty", {}, "read magic: EOF"},
      {"five bytes", cut(5), "read magic: unexpected EOF"},
      {"magic", badMagic, "not a dezivi file (magic = \"dezivi\\n\")"},
      {"block size 255", header(255, 0), "block size 255 out of range"},
      {"block size too big", header(1048577, 0), "block size 1048577 out of range"},
      {"no block size", cut(9), "read block size: unexpected EOF"},
      {"no file size", cut(11), "read file size: EOF"},
      {"inside block 3 strong", cut(19 + 3 * 36 + 10), "read strong hash for block 3: unexpected EOF"},
      {"before block 2", cut(19 + 2 * 36), "read weak hash for block 2: EOF"},
      {"after block 1 weak", cut(19 + 36 + 4), "read strong hash for block 1: EOF"},
      {"no trailer", cut(19 + 5 * 36), "read trailer: EOF"},
  };
  for (const Case& c : cases) {
    BytesReader r(view(c.in));
    auto sig = ReadSignature(r);
    ASSERT_FALSE(sig) << c.name;
    EXPECT_EQ(sig.error().message(), c.err) << c.name;
  }
}

TEST(Signature, HugeDeclaredSizeFailsWithoutReserving) {
  // 2^60 bytes declared in a 100-byte file: refused from the header alone.
  auto in = header(4096, uint64_t{1} << 60);
  // The zero padding could be read as entries, yet the error must be about the count, 2^60 / 4096
  // = 2^48.
  in.resize(100);
  BytesReader r(view(in));
  auto sig = ReadSignature(r);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().message(),
            "signature declares 281474976710656 blocks (file size 1152921504606846976), more than the limit of 268435456");
  // Within the limit, the table grows only with what is read; the file just
  // ends early (81 bytes after the header: two entries and 9 bytes).
  in = header(4096, uint64_t{1} << 40);
  // 2^40 / 4096 = 2^28 = 268435456 blocks is exactly the limit, so the count passes and reading
  // goes on.
  in.resize(100);
  BytesReader r2(view(in));
  sig = ReadSignature(r2);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().message(), "read strong hash for block 2: unexpected EOF");
  // The largest file size: the count is computed without wrapping around.
  auto maxed = header(256, ~uint64_t{0});
  // Rounding up by first adding 255 would wrap 2^64 - 1 to 254 and give zero blocks; the true
  // count is 2^56.
  BytesReader r3(view(maxed));
  sig = ReadSignature(r3);
  ASSERT_FALSE(sig);
  EXPECT_NE(sig.error().message().find("more than the limit"), std::string::npos) << sig.error().message();
}

TEST(Signature, ReaderStopsAtTrailer) {
  auto bytes = sign(randomBytes(700, 6), 256);
  // Taken before the extra bytes are added: three blocks make 51 + 3 * 36 = 159 bytes.
  size_t len = bytes.size();
  bytes.insert(bytes.end(), {'x', 'y', 'z'});
  BytesReader r(view(bytes));
  auto sig = ReadSignature(r);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(r.rest().size(), bytes.size() - len);
  EXPECT_EQ(sig->FileSize, 700u);
  EXPECT_EQ(encodeSignature(*sig), std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len)));
}

TEST(Signature, HashFile) {
  auto data = randomBytes(3 << 20, 7);
  ChunkedReader r(view(data), 12345);
  auto h = HashFile(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(h->sum, sha256(data.data(), data.size()));
  // HashFile must hand back the reader's own error, where WriteSignature puts "read source: " in
  // front.
  Error boom = newError("boom");
  testing::FailingReader bad(boom);
  auto e = HashFile(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), boom);  // returned as it is
}

// errEOF goes with a read shorter than the buffer, and with a negative offset too. Offset 6 with 4
// bytes ends exactly at the last byte and is no EOF.
TEST(ReaderAtFromBytes, Bounds) {
  auto data = toBytes("0123456789");
  readerAtFromBytes ra(view(data));
  struct Case {
    int64_t off;
    size_t n;
    bool eof;
  } cases[] = {{8, 2, true}, {10, 0, true}, {-1, 0, true}, {0, 4, false}, {6, 4, false}};
  for (const Case& c : cases) {
    uint8_t buf[4];
    ReadAtResult r = ra.readAt(buf, c.off);
    EXPECT_EQ(r.n, c.n) << c.off;
    EXPECT_EQ(r.err == errEOF, c.eof) << c.off;
    // The cases with n = 0 have offsets -1 and 10, which lie outside data, and nothing was read
    // into buf.
    if (c.n) {
      EXPECT_EQ(buf[0], data[c.off]);
    }
  }
}

}  // namespace
}  // namespace kiv::vuduz
