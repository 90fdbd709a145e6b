/*
 * Checks patch application end to end on patches made in memory. Each test has build() write a
 * patch through PatchWriter, then applies it and compares the bytes written, the reported hash and
 * the exact error text. run() opens the patch from bytes and reads the source through
 * readerAtFromBytes, which together let a thread count above 1 reach the in-memory path. The same
 * expectations then hold the buffered and the threaded path to one behaviour, down to how many
 * bytes were written before a failure.
 */
#include "internal/vuduz/apply.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "internal/vuduz/testutil.h"

namespace kiv::vuduz {
namespace {

using testing::randomBytes;
using testing::toBytes;
using testing::view;

// Records the size of every read.
class CountingReaderAt final : public ReaderAt {
 public:
  // Wraps the in-memory reader instead of deriving from it, so Apply's cast to readerAtFromBytes
  // fails and the copies go through the buffer, where the reads can be counted.
  explicit CountingReaderAt(Bytes b) : inner_(b) {}
  ReadAtResult readAt(std::span<uint8_t> buf, int64_t off) override {
    reads.push_back(buf.size());
    return inner_.readAt(buf, off);
  }
  std::vector<size_t> reads;

 private:
  readerAtFromBytes inner_;
};

struct Built {
  std::vector<uint8_t> patch;
  PatchHeader header;
};

// A patch with the given operations; the target hash is taken from
// `target` (what the operations should build).
template <class Ops>
Built build(const std::vector<uint8_t>& source, const std::vector<uint8_t>& target, Ops ops) {
  VectorWriter w;
  PatchWriter pw(w);
  // The target hash is not checked against what ops really writes, so a test can pair operations
  // with a target they don't build, as long as an earlier error ends the apply.
  PatchHeader h{sha256(source.data(), source.size()), sha256(target.data(), target.size())};
  EXPECT_FALSE(pw.WriteHeader(h));
  ops(pw);
  EXPECT_FALSE(pw.Finish());
  return {w.out, h};
}

// threads 2 takes the path that copies from the bytes in memory and hashes
// the output on a thread of its own; it must behave exactly like 1.
ApplyResult run(const Built& b, const std::vector<uint8_t>& source, Writer& out, int threads = 1) {
  auto pr = OpenPatchFromBytes(view(b.patch));
  EXPECT_TRUE(pr);
  readerAtFromBytes src(view(source));
  // The hash is of the source actually given, not the one in the patch header, so a patch built
  // for another source is refused here.
  return Apply(out, *pr, src, sha256(source.data(), source.size()), threads);
}

TEST(Apply, BuildsTarget) {
  auto source = randomBytes(300000, 30);
  std::vector<uint8_t> target(source.begin() + 1000, source.begin() + 201000);
  target.insert(target.end(), {'e', 'n', 'd'});
  auto b = build(source, target, [](PatchWriter& pw) {
    EXPECT_FALSE(pw.Copy(1000, 200000));
    EXPECT_FALSE(pw.Copy(5, 0));
    EXPECT_FALSE(pw.Literal(view(toBytes("end"))));
  });
  VectorWriter out;
  CountingReaderAt src(view(source));
  auto pr = OpenPatchFromBytes(view(b.patch));
  ApplyResult r = Apply(out, *pr, src, sha256(source.data(), source.size()));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(out.out, target);
  EXPECT_EQ(r.target, b.header.TargetHash);
  // 200000 bytes in four reads through the one 64 KiB buffer; the empty copy reads nothing.
  EXPECT_EQ(src.reads, (std::vector<size_t>{65536, 65536, 65536, 3392}));

  // The same patch again through the in-memory path, which makes no readAt calls, so only the
  // output and hash can be compared.
  VectorWriter aside;
  r = run(b, source, aside, 2);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(aside.out, target);
  EXPECT_EQ(r.target, b.header.TargetHash);
}

// With no operations the first Next gives the end at once, and the hash of nothing written must
// equal the hash of the empty target.
TEST(Apply, EmptyPatchBuildsEmptyTarget) {
  auto b = build({}, {}, [](PatchWriter&) {});
  EXPECT_EQ(b.patch.size(), static_cast<size_t>(minPatchSize));
  VectorWriter out;
  ApplyResult r = run(b, {}, out);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(out.out.empty());
}

// A source mismatch stops before any operation. A copy that runs off the end first writes what
// exists: 200 bytes from offset 900 of 1000 write 100, and the error names offset 1000, where
// reading stopped. Offsets already past the end write nothing, and the largest one must be printed
// unsigned.
TEST(Apply, Failures) {
  auto source = randomBytes(1000, 31);
  auto other = randomBytes(1000, 32);
  struct Case {
    std::string name;
    Built patch;
    std::string err;
    size_t written;  // bytes that reached the destination before the error
  } cases[] = {
      {"other source", build(other, source, [](PatchWriter& pw) { EXPECT_FALSE(pw.Copy(0, 10)); }),
       sprintf("source hash mismatch: have %x, patch expects %x", sha256(source.data(), 1000),
               sha256(other.data(), 1000)),
       0},
      {"copy past the end", build(source, source, [](PatchWriter& pw) { EXPECT_FALSE(pw.Copy(900, 200)); }),
       "read source at 1000: EOF", 100},
      {"copy beyond the end", build(source, source, [](PatchWriter& pw) { EXPECT_FALSE(pw.Copy(5000, 1)); }),
       "read source at 5000: EOF", 0},
      {"huge offset", build(source, source, [](PatchWriter& pw) { EXPECT_FALSE(pw.Copy(~uint64_t{0}, 1)); }),
       "read source at 18446744073709551615: EOF", 0},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 2}) {
      VectorWriter out;
      ApplyResult r = run(c.patch, source, out, threads);
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_EQ(r.err.message(), c.err) << c.name << ", " << threads << " threads";
      EXPECT_EQ(out.out.size(), c.written) << c.name << ", " << threads << " threads";
      // Only a target hash mismatch reports a hash; these errors come earlier and leave it all
      // zeros.
      EXPECT_EQ(r.target, Digest{}) << c.name;
    }
  }
}

TEST(Apply, AlteredLiteralWithFreshTrailerFailsTargetCheck) {
  auto source = randomBytes(1000, 33);
  auto target = toBytes("hello");
  auto b = build(source, target, [&](PatchWriter& pw) { EXPECT_FALSE(pw.Literal(view(target))); });
  b.patch[patchHeaderSize + 2] = 'j';  // op byte, length, then "hello"
  // The last 32 bytes are the SHA-256 of everything before them. Renewing them makes the patch
  // pass its integrity check, so only the target hash can reveal the changed letter.
  Digest t = sha256(b.patch.data(), b.patch.size() - 32);
  std::copy(t.begin(), t.end(), b.patch.end() - 32);
  ASSERT_FALSE(VerifyPatchIntegrity(view(b.patch)));
  Digest produced = sha256("jello");
  for (int threads : {1, 2}) {
    VectorWriter out;
    ApplyResult r = run(b, source, out, threads);
    EXPECT_EQ(r.err.message(), sprintf("target hash mismatch after apply: produced %x, patch expects %x", produced,
                                       b.header.TargetHash));
    EXPECT_EQ(r.target, produced);
  }
}

TEST(Apply, DecodeAndWriteErrors) {
  auto source = randomBytes(1000, 34);
  auto b = build(source, source, [](PatchWriter& pw) { EXPECT_FALSE(pw.Copy(0, 1000)); });
  // Overwrites the first operation's type byte and leaves the trailer stale: the unknown byte is
  // met first, so it is the error reported.
  b.patch[patchHeaderSize] = 0x07;
  auto lit = build(source, source, [](PatchWriter& pw) { EXPECT_FALSE(pw.Literal(view(toBytes("x")))); });
  auto cp = build(source, source, [](PatchWriter& pw) { EXPECT_FALSE(pw.Copy(0, 1)); });
  for (int threads : {1, 2}) {
    VectorWriter out;
    EXPECT_EQ(run(b, source, out, threads).err.message(), "decode op: unknown op byte 0x07");
    for (auto [patch, want] : {std::pair{&lit, "write literal: disk full"}, std::pair{&cp, "write copy: disk full"}}) {
      // A new writer for each run, so no state carries over. The prefix shows which kind of
      // operation was being written when it failed.
      testing::FailingWriter bad(0);
      EXPECT_EQ(run(*patch, source, bad, threads).err.message(), want) << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace kiv::vuduz
