#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"
#include "saves/archive/cap_writer.h"
#include "saves/archive/gzip.h"
#include "saves/archive/tar_fixture.h"
#include "saves/archive/tar_reader.h"
#include "saves/archive/tar_writer.h"

namespace kiv {
namespace {

// One member as readMembers returns it, with the name already replaced by any long name or PAX
// path that came before it.
struct member {
  char type;
  std::string name;
  std::string data;
};

// The span borrows the string's memory, so the string must outlive every use of it.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Runs the member loop over a gzip stream, as the restore scanner does.
Result<std::vector<member>> readMembers(const std::string& gz) {
  // Each layer keeps a reference to the one declared before it, so this order of declarations also
  // gives the right order of destruction.
  KIV_ASSIGN(auto gunzip, GunzipReader::open(bytesOf(gz)));
  budgetReader budget(*gunzip, expandBudget);
  rawTar tar(budget);
  memberReader members(tar);
  std::vector<member> out;
  for (;;) {
    auto h = members.next();
    if (!h) {
      // The end of the archive arrives as an error value too; it is the one error that means
      // success here.
      if (h.error() == errArchiveEnd) return out;
      return fail(h.error());
    }
    // The body must be read even for members whose data doesn't matter, or the next header would
    // be looked for inside it.
    KIV_ASSIGN(std::string data, tar.readBody(h->size));
    out.push_back({h->type, h->name, std::move(data)});
  }
}

// Compresses the tar bytes first, so a test can state a raw archive and compare just the message.
// An archive that reads without error gives a text that matches no expected message.
std::string readError(const std::string& tarBytes) {
  auto r = readMembers(fixture::gzip(tarBytes));
  return r ? std::string("(no error)") : r.error().message();
}

std::string packed(const std::vector<std::pair<std::string, std::string>>& files) {
  capWriter cap(1 << 30);
  GzipWriter gz(cap);
  TarWriter tar(gz);
  for (const auto& [name, data] : files) {
    // An Error is true when it holds a failure, so EXPECT_FALSE means the call succeeded. A Result
    // is the other way round: true means it has a value.
    EXPECT_FALSE(tar.writeHeader(name, data.size()));
    EXPECT_FALSE(tar.write(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // The tar end blocks pass through the gzip writer, so tar has to be closed before gz.
  EXPECT_FALSE(tar.close());
  EXPECT_FALSE(gz.close());
  return std::string(cap.buf.begin(), cap.buf.end());
}

// The three names cover the limits of the 100-byte name field: a short one, one of 158 bytes that
// needs a long-name record, and one of exactly 100 bytes that fills the field with no terminating
// NUL.
TEST(TarWriter, WritesTheFixedGzipHeaderAndReadsBack) {
  std::string name150(150, 'n');
  name150 = "APPDATA/" + name150;
  std::string exact100 = "APPDATA/" + std::string(92, 'x');
  ASSERT_EQ(exact100.size(), 100u);
  std::string gz = packed({{"APPDATA/G/a.sav", "abc"}, {name150, std::string(1000, 'z')}, {exact100, ""}});
  ASSERT_GE(gz.size(), 10u);
  // The length is given because the literal holds NUL bytes, at which a plain C string would end.
  const std::string want("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10);
  EXPECT_EQ(gz.substr(0, 10), want);

  auto members = readMembers(gz);
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].name, "APPDATA/G/a.sav");
  EXPECT_EQ((*members)[0].data, "abc");
  EXPECT_EQ((*members)[1].name, name150);
  EXPECT_EQ((*members)[1].data, std::string(1000, 'z'));
  EXPECT_EQ((*members)[2].name, exact100);
  EXPECT_EQ((*members)[0].type, '0');
}

// Packing the same file twice must give identical bytes, so no clock time or owner may leak into
// the output. The offsets below then pin each header field, with the mtime at 136 and both owner
// ids at 108 fixed to zero.
TEST(TarWriter, LayoutIsDeterministicGnu) {
  std::string a = packed({{"APPDATA/G/a.sav", "abc"}});
  EXPECT_EQ(a, packed({{"APPDATA/G/a.sav", "abc"}}));

  // Uncompressed: one header, one data block, two end blocks.
  capWriter cap(1 << 20);
  TarWriter tar(cap);
  ASSERT_FALSE(tar.writeHeader("APPDATA/G/a.sav", 3));
  ASSERT_FALSE(tar.write(reinterpret_cast<const uint8_t*>("abc"), 3));
  ASSERT_FALSE(tar.close());
  std::string raw(cap.buf.begin(), cap.buf.end());
  // The 3 data bytes are padded with 509 zeros to a full block, which gives 1 + 1 + 2 blocks.
  ASSERT_EQ(raw.size(), 4u * 512);
  EXPECT_EQ(raw.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(raw.substr(108, 16), std::string("0000000\0" "0000000\0", 16));
  EXPECT_EQ(raw.substr(124, 12), std::string("00000000003\0", 12));
  EXPECT_EQ(raw.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(raw[156], '0');
  EXPECT_EQ(raw.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(raw.substr(265, 64), std::string(64, '\0'));  // owner and group names
  EXPECT_EQ(raw.substr(329, 16), std::string("0000000\0" "0000000\0", 16));  // device numbers
  // Six octal digits, a NUL and a space.
  EXPECT_EQ(raw.find_first_not_of("01234567", 148), 154u);
  EXPECT_EQ(raw.substr(154, 2), std::string("\0 ", 2));
  // The reader's own check must accept the sum that the writer computed.
  EXPECT_FALSE(checkSum(reinterpret_cast<const uint8_t*>(raw.data())));
  EXPECT_EQ(raw.substr(512, 3), "abc");
  EXPECT_EQ(raw.substr(1024), std::string(1024, '\0'));
}

// A name of 101 bytes is the shortest that doesn't fit the field. Its record holds the name and a
// NUL, 102 bytes or octal 146, and still takes a single data block.
TEST(TarWriter, LongNameRecordAt101Bytes) {
  capWriter cap(1 << 20);
  TarWriter tar(cap);
  std::string name(101, 'a');
  ASSERT_FALSE(tar.writeHeader(name, 0));
  ASSERT_FALSE(tar.close());
  std::string raw(cap.buf.begin(), cap.buf.end());
  ASSERT_EQ(raw.size(), 5u * 512);  // long-name header, its data, header, end
  EXPECT_EQ(raw.substr(0, 14), std::string("././@LongLink\0", 14));
  EXPECT_EQ(raw[156], 'L');
  EXPECT_EQ(raw.substr(100, 8), std::string("0000000\0", 8));
  EXPECT_EQ(raw.substr(124, 12), std::string("00000000146\0", 12));  // 102
  EXPECT_EQ(raw.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(raw.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(raw.substr(108, 16), std::string("0000000\0" "0000000\0", 16));
  // Only the fields a record needs: no owner names, no device numbers.
  EXPECT_EQ(raw.substr(265, 235), std::string(235, '\0'));
  EXPECT_FALSE(checkSum(reinterpret_cast<const uint8_t*>(raw.data())));
  EXPECT_EQ(raw.substr(512, 102), name + std::string(1, '\0'));
  // The member's real header follows at block 2 and carries the first 100 bytes of the name.
  EXPECT_EQ(raw.substr(1024, 100), name.substr(0, 100));
}

// The write is refused as a whole, before anything is passed on, so both announced bytes are still
// owed when close() runs and it fails in turn.
TEST(TarWriter, RefusesBytesBeyondTheAnnouncedSize) {
  capWriter cap(1 << 20);
  TarWriter tar(cap);
  ASSERT_FALSE(tar.writeHeader("a", 2));
  EXPECT_EQ(tar.write(reinterpret_cast<const uint8_t*>("abc"), 3), errTarWriteTooLong);
  EXPECT_EQ(tar.close(), errTarMissingBytes);
}

// With a cap of 4 and 3 bytes held, 2 more are refused and leave the buffer as it was, so a single
// byte still fits afterwards.
TEST(CapWriter, AWriteThatDoesNotFitWritesNothing) {
  capWriter cap(4);
  EXPECT_FALSE(cap.write(reinterpret_cast<const uint8_t*>("abc"), 3));
  EXPECT_EQ(cap.write(reinterpret_cast<const uint8_t*>("de"), 2), errCompressedTooLarge);
  EXPECT_EQ(cap.buf.size(), 3u);
  EXPECT_FALSE(cap.write(reinterpret_cast<const uint8_t*>("d"), 1));
}

// Data that looks random goes in stored, without deflate's time on it,
// even in stretches of a few KiB; data with an even spread of byte values
// that still repeats is deflated, and so is the compressible part of a
// chunk beside a random one.
TEST(GzipWriter, StoresWhatLooksRandomAndDeflatesTheRest) {
  std::string random(1 << 20, '\0');
  uint64_t x = 88172645463325252u;
  for (char& c : random) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  std::string ramp(1 << 20, '\0');
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = static_cast<char>(i * 7 % 256);
  std::string text;
  for (int i = 0; text.size() < (1 << 20); i++) text += "gold=" + std::to_string(i * 37 % 1000) + ";";
  text.resize(1 << 20);
  const std::string mixed = random.substr(0, 96 * 1024) + text.substr(0, 160 * 1024);
  struct Case {
    const char* what;
    const std::string& data;
    size_t atLeast, atMost;
  } cases[] = {
      {"random", random, random.size(), random.size() + random.size() / 1000},
      {"ramp", ramp, 0, ramp.size() / 100},
      {"text", text, 0, text.size() / 3},
      {"random beside text in one chunk", mixed, 96 * 1024, 96 * 1024 + 160 * 1024 / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string gz = packed({{"APPDATA/G/f", c.data}});
    EXPECT_GE(gz.size(), c.atLeast);
    EXPECT_LE(gz.size(), c.atMost);
    auto m = readMembers(gz);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->size(), 1u);
    EXPECT_TRUE((*m)[0].data == c.data);
  }

  // Stretches of 20 KiB of random bytes between 12 KiB of text, as the
  // compressed files of a save lie between its files of text: each is
  // stored, so its middle 4 KiB is in the archive as it is (deflate would
  // have coded it). No stretch crosses a chunk's end: the member's data
  // starts at 512 in the tar stream, and the chunks end at 256 and 512 KiB,
  // inside text.
  std::string striped;
  for (size_t k = 0; k < 16; k++) striped += random.substr(k * 20480, 20480) + text.substr(k * 12288, 12288);
  const std::string gz = packed({{"APPDATA/G/f", striped}});
  for (size_t k = 0; k < 16; k++) {
    SCOPED_TRACE(k);
    EXPECT_NE(gz.find(striped.substr(k * 32768 + 8192, 4096)), std::string::npos);
  }
  EXPECT_LE(gz.size(), 16 * 20480 + 16 * 12288 / 3);
  auto m = readMembers(gz);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_TRUE((*m)[0].data == striped);
}

TEST(Gunzip, ReadsConcatenatedMembersAsOneStream) {
  std::string tarBytes = fixture::tarBuilder().file("APPDATA/G/a", "hello").file("APPDATA/G/b", "x").end().bytes();
  // Offset 700 is no multiple of 512, so the join falls inside a tar block and the reader has to
  // cross it in the middle of a read.
  std::string gz = fixture::gzip(tarBytes.substr(0, 700)) + fixture::gzip(tarBytes.substr(700));
  auto m = readMembers(gz);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[1].name, "APPDATA/G/b");
}

// A stream read once with its index kept reads again from any offset, in
// any order: kiv's own chunks (block boundaries on whole bytes), zlib's
// stream (boundaries inside a byte), and two members one after the other;
// read once on one thread or in pieces on a pool.
TEST(Gunzip, ReadsAgainFromAnyOffsetThroughItsIndex) {
  std::string data(3 << 20, '\0');
  uint64_t x = 88172645463325252u;
  for (size_t i = 0; i < data.size(); i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Random stretches between compressible ones.
    data[i] = (i >> 18) % 3 == 0 ? static_cast<char>(x >> 56) : static_cast<char>('a' + (i * 7 + (x >> 60)) % 11);
  }
  const std::string whole = packed({{"APPDATA/G/f", data}});
  std::string tarBytes;
  {
    auto m = GunzipReader::open(bytesOf(whole));
    ASSERT_TRUE(m);
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto n = (*m)->read(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      tarBytes.append(reinterpret_cast<char*>(buf.data()), *n);
    }
  }
  const size_t cut = tarBytes.size() / 2 + 12345;
  struct Case {
    const char* what;
    std::string gz;
  } cases[] = {
      {"kiv's chunks", whole},
      {"zlib's stream", fixture::gzip(tarBytes)},
      {"two members", fixture::gzip(tarBytes.substr(0, cut)) + fixture::gzip(tarBytes.substr(cut))},
  };
  for (const Case& c : cases) for (int threads : {1, 4}) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(threads);
    auto r = GunzipReader::open(bytesOf(c.gz), threads);
    ASSERT_TRUE(r);
    (*r)->keepIndex();
    std::vector<uint8_t> buf(1 << 16);
    std::string once;
    for (;;) {
      auto n = (*r)->read(buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      once.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    ASSERT_TRUE(once == tarBytes);
    const GunzipIndex index = (*r)->takeIndex();
    ASSERT_GE(index.points.size(), 8u);
    EXPECT_EQ(index.points.front().out, 0u);
    GunzipCursor again(bytesOf(c.gz), index);
    // Forward, backward, across the members' seam, to the very end.
    const size_t reads[][2] = {{0, 1000},       {700000, 300000}, {5, 10},       {cut - 100, 200},
                               {cut, 70000},    {1 << 21, 1},     {(1 << 21) + 1, 90000},
                               {tarBytes.size() - 600, 600}};
    for (const auto& [at, len] : reads) {
      SCOPED_TRACE(at);
      std::string got(len, '\0');
      for (size_t done = 0; done < len;) {
        auto n = again.readAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()) + done, len - done), at + done);
        ASSERT_TRUE(n) << n.error().message();
        ASSERT_GT(*n, 0u);
        done += *n;
      }
      EXPECT_TRUE(got == tarBytes.substr(at, len));
    }
    uint8_t one;
    auto end = again.readAt(std::span<uint8_t>(&one, 1), tarBytes.size());
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(*end, 0u);
  }
}

// Everything a stream gives, read whole in reads of `step` bytes: its
// bytes, then "(end)" or the message of the error that stopped it.
std::string readWhole(const std::string& gz, int threads, size_t step, size_t* taken = nullptr) {
  auto r = GunzipReader::open(bytesOf(gz), threads);
  if (!r) return "(open) " + r.error().message();
  std::string out;
  std::vector<uint8_t> buf(step);
  for (;;) {
    auto n = (*r)->read(buf);
    if (!n) {
      out += "|" + n.error().message();
      break;
    }
    if (*n == 0) {
      out += "|(end)";
      break;
    }
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  if (taken) *taken = (*r)->piecesTaken();
  return out;
}

// Read in pieces on a pool, a stream gives the same bytes, and ends the
// same way, as read on one thread: kiv's archives, whose pieces refer back
// into the output before them, and streams where pieces can't be taken or
// must be given up (no places at all, places that are not, a corrupt or
// cut stream, a wrong trailer, more members, bytes after the last).
TEST(Gunzip, InPiecesGivesWhatOneThreadGives) {
  uint64_t x = 88172645463325252u;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  // Save-like text, much of it repeated from far back, with random
  // stretches that go in as stored blocks.
  std::string data;
  std::vector<std::string> words;
  for (int i = 0; i < 300; i++) words.push_back("w" + std::to_string(next() % 100000) + "=");
  while (data.size() < (5u << 20)) {
    if (next() % 40 == 0) {
      for (int k = 0; k < 70000; k++) data += static_cast<char>(next() >> 56);
    } else {
      data += words[next() % words.size()];
    }
  }
  const std::string kiv = packed({{"APPDATA/G/a", data.substr(0, 3 << 20)}, {"APPDATA/G/b", data.substr(3 << 20)}});
  std::string tarBytes = readWhole(kiv, 1, 1 << 16);
  ASSERT_TRUE(tarBytes.ends_with("|(end)"));
  tarBytes.resize(tarBytes.size() - 6);

  // Places that are not: the marks of a sync flush and of a full stored
  // block inside stored data, far enough into a zone to be its first.
  std::string marked = data;
  for (size_t at = 100000; at + 16 < marked.size(); at += 90001) {
    marked.replace(at, 9, std::string("\0\0\xff\xff\0\xff\xff\0\0", 9));
  }
  const std::string falsePlaces = packed({{"APPDATA/G/m", marked}});

  // Past the first zone, with no output before it, a block that refers
  // 32 KiB back: a piece there fills that in from a window that isn't, so
  // it must be given up for zlib's error. Before it: empty blocks of fixed
  // codes (ten bits each, so none ends on a byte), then a sync flush.
  std::string farBack = std::string("\x1f\x8b\x08\0\0\0\0\0\x04\xff", 10);
  {
    uint32_t acc = 0;
    int n = 0;
    auto put = [&](uint32_t v, int bits) {
      acc |= v << n;
      for (n += bits; n >= 8; n -= 8, acc >>= 8) farBack += static_cast<char>(acc & 0xff);
    };
    for (int i = 0; i < 110000; i++) put(2, 10);  // not last, fixed codes, end of block
    put(0, 3);                                     // not last, stored
    if (n > 0) put(0, 8 - n);
    farBack += std::string("\0\0\xff\xff", 4);
  }
  {
    std::string dict(32768, '\0');
    for (char& ch : dict) ch = static_cast<char>(next() >> 56);  // no repeats but the window's
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    ASSERT_EQ(deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), 32768), Z_OK);
    // Its second half again: 16 KiB back, where zlib looks.
    std::string out(70000, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(dict.data()) + 16384);
    z.avail_in = 16384;
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    farBack += out.substr(0, out.size() - z.avail_out) + std::string(8, '\0');
    deflateEnd(&z);
  }

  // Stretches of random bytes of a few 4 KiB pieces between text, as the
  // compressed files of a save lie between its files of text: a stored
  // block follows a sync flush many times in every zone.
  std::string striped;
  while (striped.size() < (3u << 20)) {
    for (size_t k = 0, n = 4096 * (2 + next() % 4); k < n; k++) striped += static_cast<char>(next() >> 56);
    for (size_t n = striped.size() + 4096 + next() % 16384; striped.size() < n;) striped += words[next() % words.size()];
  }
  const std::string stripedGz = packed({{"APPDATA/G/s", striped}});

  auto flipped = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x21);
    return s;
  };
  enum pieces { taken, most, none, either };
  struct Case {
    const char* what;
    std::string gz;
    pieces inPieces;
  } cases[] = {
      {"kiv's archive", kiv, taken},
      {"stored stretches between text", stripedGz, most},
      {"zlib's stream", fixture::gzip(tarBytes), none},
      {"marks that are no places", falsePlaces, taken},
      {"corrupt in the middle", flipped(kiv, kiv.size() / 2), either},
      {"corrupt near the start", flipped(kiv, 300), either},
      {"cut in the middle", kiv.substr(0, kiv.size() / 2 + 7), taken},
      {"cut inside the trailer", kiv.substr(0, kiv.size() - 5), taken},
      {"cut after the last block", kiv.substr(0, kiv.size() - 8), taken},
      {"wrong CRC", flipped(kiv, kiv.size() - 7), taken},
      {"wrong length", flipped(kiv, kiv.size() - 2), taken},
      {"two members", kiv + fixture::gzip("after"), taken},
      {"bytes after the member", kiv + "trailing", taken},
      {"a header and nothing else", kiv.substr(0, 10), none},
      {"a piece that refers back before the start", farBack, either},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string want = readWhole(c.gz, 1, 1 << 16);
    for (int threads : {2, 8}) {
      for (size_t step : {size_t{1} << 16, size_t{1000}}) {
        SCOPED_TRACE(threads);
        SCOPED_TRACE(step);
        size_t took = 0;
        const std::string got = readWhole(c.gz, threads, step, &took);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << got.substr(got.rfind('|')) << " against " << want.substr(want.rfind('|'));
        if (c.inPieces == taken) {
          EXPECT_GT(took, 4u);
        } else if (c.inPieces == most) {
          // A piece for every zone but a few: one that starts at a false
          // place is read here instead, up to the next zone.
          EXPECT_GE(took, c.gz.size() / GunzipReader::kPieceZone * 9 / 10);
        } else if (c.inPieces == none) {
          EXPECT_EQ(took, 0u);
        }
      }
    }
  }
}

// However long the stream, the index keeps at most kMaxPoints places, the
// first always, spaced more widely the more there are.
TEST(GunzipIndex, KeepsItsPointsBoundedAndTheFirst) {
  GunzipIndex index;
  for (uint64_t out = 0; out < uint64_t{1} << 32; out += 100000) {
    GunzipIndex::point p;
    p.out = out;
    p.window.assign(16, 1);
    index.add(std::move(p));
  }
  EXPECT_LE(index.points.size(), GunzipIndex::kMaxPoints);
  EXPECT_GT(index.points.size(), GunzipIndex::kMaxPoints / 4);
  EXPECT_EQ(index.points.front().out, 0u);
  for (size_t i = 1; i < index.points.size(); i++) {
    EXPECT_GE(index.points[i].out - index.points[i - 1].out, index.spacing / 2) << i;
  }
  EXPECT_EQ(index.before(0), &index.points.front());
  EXPECT_EQ(index.before(index.points[3].out - 1), &index.points[2]);
  EXPECT_EQ(index.before(index.points[3].out), &index.points[3]);
  EXPECT_EQ(index.before(uint64_t{1} << 40), &index.points.back());
  EXPECT_EQ(GunzipIndex{}.before(5), nullptr);
}

TEST(Gunzip, BadInput) {
  EXPECT_FALSE(GunzipReader::open(bytesOf(std::string("not gzip at all"))));
  // No end blocks, so the reader goes on to the end of the gzip stream.
  std::string gz = fixture::gzip(fixture::tarBuilder().file("a", std::string(5000, 'q')).bytes());
  ASSERT_TRUE(readMembers(gz));
  // Cut inside the deflate data: the stream ends early.
  auto m = readMembers(gz.substr(0, gz.size() / 2));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "read save archive: unexpected EOF");
  // A corrupted trailer fails the CRC check inside the decompressor.
  std::string bad = gz;
  // The gzip trailer is 8 bytes, the CRC and then the length, so the sixth byte from the end
  // belongs to the CRC.
  bad[bad.size() - 6] ^= 0x55;
  m = readMembers(bad);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("read save archive: gunzip: ")) << m.error().message();
  // Bytes after the last member that are not another member.
  m = readMembers(gz + "trailing");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("read save archive: ")) << m.error().message();
}

TEST(TarNumber, Forms) {
  // The NUL-bearing fields are built with an explicit length to keep their zeros. "0000000009x"
  // fails because the parse stops at the 9, and 24 sevens fail because 72 bits overflow an
  // int64_t. Spaces and NULs are trimmed at both ends, and a field with nothing else counts as
  // zero.
  struct Case {
    std::string field;
    int64_t want;
    std::string err;
  } cases[] = {
      {"00000000012", 10, ""},
      {std::string("00000000012\0", 12), 10, ""},
      {"  17 ", 15, ""},
      {"", 0, ""},
      {std::string("\0\0\0", 3), 0, ""},
      {std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x00", 12), 256, ""},
      {std::string("\xc0\0\0\0\0\0\0\0\0\0\0\x01", 12), 0, "negative number"},
      {std::string("\x80\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), 0, "number out of range"},
      {"0000000009x", 0, "bad octal \"0000000009x\""},
      {"-1", 0, "bad octal \"-1\""},
      {"777777777777777777777777", 0, "bad octal \"777777777777777777777777\""},
  };
  for (const auto& c : cases) {
    auto v = tarNumber(c.field);
    if (c.err.empty()) {
      ASSERT_TRUE(v) << quote(c.field) << ": " << v.error().message();
      EXPECT_EQ(*v, c.want) << quote(c.field);
    } else {
      ASSERT_FALSE(v) << quote(c.field);
      EXPECT_EQ(v.error().message(), c.err);
    }
  }
}

TEST(PaxPath, Records) {
  using fixture::paxRecord;
  // An empty err with nullopt means accepted but without a path, as when an empty path cancels an
  // earlier one. In the row "9 path=ab" the first 9 bytes end at the b, where a newline is
  // required.
  struct Case {
    std::string data;
    std::optional<std::string> want;
    std::string err;
  } cases[] = {
      {paxRecord("path", "APPDATA/G/long"), "APPDATA/G/long", ""},
      {paxRecord("path", "a") + paxRecord("mtime", "1.5") + paxRecord("path", "b"), "b", ""},
      {paxRecord("path", "a") + paxRecord("path", ""), std::nullopt, ""},
      {paxRecord("comment", "x"), std::nullopt, ""},
      {paxRecord("size", "10"), std::nullopt, "save archive uses a PAX size override"},
      {"30 path=a\n", std::nullopt, "bad PAX record in save archive"},  // length too large
      {"9 path=ab\n", std::nullopt, "bad PAX record in save archive"},  // last byte not newline
      {" 9 path=a\n", std::nullopt, "bad PAX record in save archive"},
      {"8 patha\n", std::nullopt, "bad PAX record in save archive"},
      {"2 \n", std::nullopt, "bad PAX record in save archive"},
      {"x path=a\n", std::nullopt, "bad PAX record in save archive"},
      {"nospace", std::nullopt, "bad PAX record in save archive"},
  };
  for (const auto& c : cases) {
    auto v = paxPath(c.data);
    if (c.err.empty()) {
      ASSERT_TRUE(v) << quote(c.data) << ": " << v.error().message();
      EXPECT_EQ(*v, c.want) << quote(c.data);
    } else {
      ASSERT_FALSE(v) << quote(c.data);
      EXPECT_EQ(v.error().message(), c.err) << quote(c.data);
    }
  }
}

// The hostile and unusual archives the reader must handle; each either reads
// to the listed names or fails with the listed message.
TEST(TarReader, Corpus) {
  using fixture::header;
  using fixture::paxRecord;
  using fixture::tarBuilder;
  // Sets just the name and size; the cases below then change one property each, so a failure
  // points at that property.
  auto hdr = [](std::string name, int64_t size) {
    header h;
    h.name = std::move(name);
    h.size = size;
    return h;
  };
  // This header and gnuPrefix differ only in their magic, so the two results show that the magic
  // alone decides whether the prefix is joined to the name.
  header posix = hdr("save1.sav", 1);
  posix.magic = std::string("ustar\0" "00", 8);
  posix.prefix = "APPDATA/MyGame";
  header gnuPrefix = posix;
  gnuPrefix.magic = std::string("ustar  \0", 8);
  // Each byte 0xe9 counts 233 unsigned but -23 signed. The two in this name put the sums 512
  // apart, so only the signed comparison can accept the header.
  header signedSum = hdr("APPDATA/\xe9t\xe9/s", 0);
  signedSum.signedSum = true;
  header flipped = hdr("APPDATA/G/a", 0);
  flipped.flipBit = 8 * 3 + 1;
  header offByOne = hdr("APPDATA/G/a", 0);
  offByOne.sumDelta = 1;
  header base256 = hdr("APPDATA/G/b", 0);
  base256.sizeField = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x02", 12);
  header negative = hdr("APPDATA/G/b", 0);
  // The first byte has both top bits set, which marks a negative base-256 number.
  negative.sizeField = std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe", 12);
  header badOctal = hdr("APPDATA/G/b", 0);
  badOctal.sizeField = "0000000009x";
  header badSumField = hdr("APPDATA/G/b", 0);
  header symlink = hdr("APPDATA/G/link", 0);
  // The reader has no case of its own for links: the member comes out with its type, and judging
  // it is left to the caller.
  symlink.type = '2';
  symlink.linkName = "/etc/passwd";

  // Either names or err is filled in. The truncated cases all end as "unexpected EOF": in the
  // padding case the member has 10 bytes of data and needs 502 of padding, but only 90 follow.
  struct Case {
    const char* what;
    std::string tar;
    std::vector<std::string> names;  // expected members, when no error
    std::string err;
  } cases[] = {
      {"posix prefix", tarBuilder().header(posix).data("x").end().bytes(), {"APPDATA/MyGame/save1.sav"}, ""},
      {"gnu magic ignores prefix", tarBuilder().header(gnuPrefix).data("x").end().bytes(), {"save1.sav"}, ""},
      {"pax path", tarBuilder().ext('x', paxRecord("path", "APPDATA/G/from-pax")).file("short", "1").end().bytes(),
       {"APPDATA/G/from-pax"}, ""},
      {"pax path applies to one member",
       tarBuilder().ext('x', paxRecord("path", "APPDATA/G/p")).file("one", "").file("two", "").end().bytes(),
       {"APPDATA/G/p", "two"}, ""},
      {"long name", tarBuilder().ext('L', std::string(300, 'L') + std::string(3, '\0')).file("cut", "").end().bytes(),
       {std::string(300, 'L')}, ""},
      {"K record has no effect", tarBuilder().ext('K', "target").file("a", "").end().bytes(), {"a"}, ""},
      {"global header validated only",
       tarBuilder().ext('g', paxRecord("path", "ignored")).file("a", "").end().bytes(), {"a"}, ""},
      {"symlink member passes through", tarBuilder().header(symlink).end().bytes(), {"APPDATA/G/link"}, ""},
      {"signed checksum", tarBuilder().header(signedSum).end().bytes(), {"APPDATA/\xe9t\xe9/s"}, ""},
      {"base-256 size", tarBuilder().header(base256).data("ab").end().bytes(), {"APPDATA/G/b"}, ""},
      {"no end blocks", tarBuilder().file("a", "abc").bytes(), {"a"}, ""},
      {"one zero block ends it", tarBuilder().file("a", "").raw(std::string(512, '\0')).raw("garbage").bytes(),
       {"a"}, ""},
      {"empty stream", "", {}, ""},
      {"pax size in x", tarBuilder().ext('x', paxRecord("size", "1")).file("a", "").end().bytes(), {},
       "save archive uses a PAX size override"},
      {"pax size in g", tarBuilder().ext('g', paxRecord("size", "1")).file("a", "").end().bytes(), {},
       "save archive uses a PAX size override"},
      {"bad pax length", tarBuilder().ext('x', "99 path=a\n").file("a", "").end().bytes(), {},
       "bad PAX record in save archive"},
      {"flipped bit", tarBuilder().header(flipped).end().bytes(), {}, "save archive header checksum mismatch"},
      {"checksum off by one", tarBuilder().header(offByOne).end().bytes(), {}, "save archive header checksum mismatch"},
      {"negative size", tarBuilder().header(negative).end().bytes(), {},
       "save archive header has a bad size: negative number"},
      {"bad octal size", tarBuilder().header(badOctal).end().bytes(), {},
       "save archive header has a bad size: bad octal \"0000000009x\""},
      {"bad checksum field",
       [&] {
         std::string b = fixture::headerBlock(badSumField);
         // Overwritten in the finished block, after the checksum was stored. The message shows
         // seven letters because the trailing space is trimmed before parsing.
         b.replace(148, 8, "zzzzzzz ");
         return b;
       }(),
       {}, "save archive header has a bad checksum field: bad octal \"zzzzzzz\""},
      {"long name of 65537 bytes", tarBuilder().ext('L', std::string(65537, 'a')).file("a", "").end().bytes(), {},
       "save archive extension record too large (65537 bytes)"},
      {"ends inside a member", tarBuilder().header(hdr("a", 1000)).raw(std::string(600, 'd')).bytes(), {},
       "read save archive: unexpected EOF"},
      {"ends inside a header", tarBuilder().file("a", "").raw(std::string(100, 'h')).bytes(), {},
       "read save archive: unexpected EOF"},
      {"ends inside padding", tarBuilder().header(hdr("a", 10)).raw(std::string(100, 'd')).bytes(), {},
       "read save archive: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto m = readMembers(fixture::gzip(c.tar));
    if (!c.err.empty()) {
      ASSERT_FALSE(m) << c.what;
      // The whole message is compared, so a change of wording in the reader must be made here as
      // well.
      EXPECT_EQ(m.error().message(), c.err) << c.what;
      continue;
    }
    ASSERT_TRUE(m) << c.what << ": " << m.error().message();
    std::vector<std::string> names;
    for (const auto& x : *m) names.push_back(x.name);
    EXPECT_EQ(names, c.names) << c.what;
  }
}

// The forms in which GNU tar stores a sparse file: each member is marked,
// named as the file it stands for where the archive says, and the members
// after it still read at the right place.
TEST(TarReader, SparseMembersAreMarked) {
  using fixture::paxRecord;
  using fixture::tarBuilder;
  auto sparseHeader = [](std::string name, int64_t size, bool more) {
    fixture::header h;
    h.name = std::move(name);
    h.type = 'S';
    h.size = size;
    // One map entry (offset 0, 4 bytes), the flag and the real size.
    h.gnuSparse = std::string("00000000000") + '\0' + "00000000004" + '\0' + std::string(72, '\0') +
                  (more ? '\1' : '\0') + "00014000000";
    return h;
  };
  // An extension block of the map, flagged when another one follows.
  auto mapBlock = [](bool more) {
    std::string b(512, '\0');
    b.replace(0, 24, std::string("00001000000") + '\0' + "00000000004" + '\0');
    b[504] = more ? 1 : 0;
    return b;
  };
  const std::string map10 = "1\n0\n4\n" + std::string(512 - 6, '\0');
  struct Case {
    const char* what;
    std::string tar;
    std::vector<std::pair<std::string, bool>> members;  // name, sparse
  } cases[] = {
      {"old GNU sparse header", tarBuilder().header(sparseHeader("APPDATA/G/big.sav", 4, false)).data("head")
                                    .file("APPDATA/G/after", "a").end().bytes(),
       {{"APPDATA/G/big.sav", true}, {"APPDATA/G/after", false}}},
      {"old GNU sparse header with two map blocks",
       tarBuilder().header(sparseHeader("APPDATA/G/big.sav", 4, true)).raw(mapBlock(true)).raw(mapBlock(false))
           .data("head").file("APPDATA/G/after", "a").end().bytes(),
       {{"APPDATA/G/big.sav", true}, {"APPDATA/G/after", false}}},
      {"PAX sparse 1.0",
       tarBuilder().ext('x', paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "0") +
                                 paxRecord("GNU.sparse.name", "APPDATA/G/big.sav") +
                                 paxRecord("GNU.sparse.realsize", "3145728"))
           .file("APPDATA/G/GNUSparseFile.77/big.sav", map10 + "head").file("APPDATA/G/after", "a").end().bytes(),
       {{"APPDATA/G/big.sav", true}, {"APPDATA/G/after", false}}},
      {"PAX sparse 0.1",
       tarBuilder().ext('x', paxRecord("GNU.sparse.size", "3145728") + paxRecord("GNU.sparse.numblocks", "1") +
                                 paxRecord("GNU.sparse.map", "0,4"))
           .file("APPDATA/G/GNUSparseFile.77/big.sav", "head").end().bytes(),
       {{"APPDATA/G/GNUSparseFile.77/big.sav", true}}},
      {"PAX sparse 0.0 with a path",
       tarBuilder().ext('x', paxRecord("GNU.sparse.size", "3145728") + paxRecord("GNU.sparse.numblocks", "1") +
                                 paxRecord("GNU.sparse.offset", "0") + paxRecord("GNU.sparse.numbytes", "4") +
                                 paxRecord("path", "APPDATA/G/big.sav"))
           .file("x", "head").end().bytes(),
       {{"APPDATA/G/big.sav", true}}},
      {"sparse records apply to one member",
       tarBuilder().ext('x', paxRecord("GNU.sparse.map", "0,1")).file("APPDATA/G/one", "h")
           .file("APPDATA/G/two", "t").end().bytes(),
       {{"APPDATA/G/one", true}, {"APPDATA/G/two", false}}},
      {"stand-in name alone", tarBuilder().file("./GNUSparseFile.12/big.sav", "head").end().bytes(),
       {{"./GNUSparseFile.12/big.sav", true}}},
      {"names that only look alike",
       tarBuilder().file("APPDATA/G/GNUSparseFile.x/a", "").file("APPDATA/G/MyGNUSparseFile.1/a", "")
           .file("APPDATA/G/GNUSparseFile.1", "").end().bytes(),
       {{"APPDATA/G/GNUSparseFile.x/a", false}, {"APPDATA/G/MyGNUSparseFile.1/a", false},
        {"APPDATA/G/GNUSparseFile.1", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string gz = fixture::gzip(c.tar);
    auto gunzip = GunzipReader::open(bytesOf(gz));
    ASSERT_TRUE(gunzip);
    budgetReader budget(**gunzip, expandBudget);
    rawTar tar(budget);
    memberReader members(tar);
    std::vector<std::pair<std::string, bool>> got;
    for (;;) {
      auto h = members.next();
      if (!h) {
        ASSERT_EQ(h.error(), errArchiveEnd) << h.error().message();
        break;
      }
      got.emplace_back(h->name, h->sparse);
      DiscardWriter skip;
      ASSERT_FALSE(tar.copyBody(skip, h->size));
    }
    EXPECT_EQ(got, c.members);
  }
}

TEST(TarReader, HeaderCountIncludesExtensionRecords) {
  fixture::tarBuilder b;
  // 19999 "x" records and one member are 20000 headers: accepted.
  std::string rec = fixture::paxRecord("comment", "c");
  // These records carry no path, so they change nothing in the member that follows and only add to
  // the header count.
  for (int i = 0; i < 19999; i++) b.ext('x', rec);
  b.file("APPDATA/G/last", "");
  std::string ok = b.bytes();
  // The end blocks are appended to a copy, because the builder goes on to take one more member
  // below.
  auto m = readMembers(fixture::gzip(ok + std::string(1024, '\0')));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->size(), 1u);
  // This is header 20001, the first one over the limit, although the archive has only two real
  // members.
  b.file("APPDATA/G/one-more", "");
  EXPECT_EQ(readError(b.end().bytes()), "save archive has more than 20000 members");
}

// A stream of zero bytes of a given length, produced without memory.
class zeroStream final : public ByteReader {
 public:
  explicit zeroStream(int64_t n) : left_(n) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    // At zero left this returns 0, which readers take as the end of the stream.
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    std::fill_n(buf.data(), n, 0);
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
};

TEST(BudgetReader, ExactBudgetPassesOneMoreByteFails) {
  // 20000 * (65536 / 16 + 1024) is 102400000, and the 1 GiB for expanded data makes up the rest.
  // Pinning the sum exposes an unintended change to any of the limits.
  EXPECT_EQ(expandBudget, 1176141824);
  // Reads to the end and returns the first error, or an empty Error. With 1 MiB reads the budget
  // lasts for 1121 full buffers and one of 688128 bytes; the read after that is the probe, which
  // finds either the end or one byte too many.
  auto drain = [](int64_t length) -> Error {
    zeroStream z(length);
    budgetReader b(z, expandBudget);
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      KIV_ASSIGN(size_t n, b.read(buf));
      if (n == 0) return {};
    }
  };
  EXPECT_FALSE(drain(expandBudget));
  Error err = drain(expandBudget + 1);
  EXPECT_EQ(err, errArchiveExpands);
  // Wrapping doesn't hide the budget error: readErr finds it inside and returns it bare.
  EXPECT_EQ(readErr(errorf("read save archive: %w", err)), errArchiveExpands);
}

TEST(BudgetReader, OverBudgetThroughTheTarReader) {
  // A member whose data runs past the budget is refused while it is read.
  std::string tarBytes = fixture::tarBuilder().file("a", std::string(3000, 'a')).end().bytes();
  std::string gz = fixture::gzip(tarBytes);
  auto gunzip = GunzipReader::open(bytesOf(gz));
  ASSERT_TRUE(gunzip);
  // The header takes 512 of the 2000 bytes and leaves 1488 for a body of 3000, so next() succeeds
  // and the copy fails.
  budgetReader budget(**gunzip, 2000);
  rawTar tar(budget);
  auto h = tar.next();
  ASSERT_TRUE(h) << h.error().message();
  DiscardWriter skip;
  EXPECT_EQ(tar.copyBody(skip, h->size), errArchiveExpands);
}

// Gives its bytes in uneven pieces, then fails or ends.
class piecesReader final : public ByteReader {
 public:
  // An empty end makes the stream finish normally; any other is returned once all the data has
  // been given.
  piecesReader(std::string data, Error end) : data_(std::move(data)), end_(std::move(end)) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    reads_++;
    if (pos_ == data_.size()) {
      if (end_) return fail(end_);
      return size_t{0};
    }
    // The piece size varies from 1 to 300000 with the count of reads. The added 1 matters, since a
    // read of 0 bytes before the end would look like the end.
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t(1 + reads_ * 7919 % 300000)});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t reads_ = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  Error end_;
};

TEST(AheadReader, GivesTheSameBytesThenTheSameEnd) {
  std::string data;
  // Counting numbers repeat no long stretch, so a piece that is lost, doubled or out of order
  // changes the result.
  for (int i = 0; data.size() < 3 * 1024 * 1024; i++) data += std::to_string(i) + ",";
  const Error broken = newError("broken pipe");
  for (const Error& end : {Error{}, broken}) {
    piecesReader inner(data, end);
    AheadReader ahead(inner);
    std::string got;
    Error err;
    // Buffer sizes run 1, 4, 13, 40 and so on, up to 70001 at most, and never reach 0. They fall
    // out of step with the pieces of the inner reader.
    for (size_t want = 1;; want = want * 3 % 70001 + 1) {
      std::vector<uint8_t> buf(want);
      auto n = ahead.read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // Checked for the broken stream too: all bytes read before the failure must arrive ahead of
    // the error.
    EXPECT_EQ(got, data);
    EXPECT_EQ(err, end);
  }
}

TEST(AheadReader, StopsWhenDroppedEarly) {
  // A reader dropped after one read stops its thread, which has filled what
  // it may and waits; it would otherwise read a terabyte first.
  zeroStream z(int64_t{1} << 40);
  {
    // Declared in an inner scope, so it is destroyed while z, which its thread reads from, is
    // still alive.
    AheadReader ahead(z);
    std::vector<uint8_t> buf(10);
    auto n = ahead.read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 10u);
  }
}

}  // namespace
}  // namespace kiv
