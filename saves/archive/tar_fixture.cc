/*
 * Lays out each tar header as a zeroed 512-byte block, fills its fields at fixed offsets and
 * checksums it last. The builder appends blocks and padded data to one string in call order and
 * checks nothing, so a caller can mismatch a size and its data or leave out the end. The finished
 * bytes can then go through gzip.
 */
#include "saves/archive/tar_fixture.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace kiv::fixture {

namespace {

// Fills width - 1 digits from the right with leading zeros, then a NUL; higher bits that don't fit
// are dropped. Width 8 turns 0644 into "0000644".
void octal(char* f, size_t width, uint64_t v) {
  f[width - 1] = 0;
  for (size_t i = width - 1; i-- > 0;) {
    f[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
}

void put(char* f, size_t width, std::string_view s) {
  std::memcpy(f, s.data(), std::min(width, s.size()));
}

}  // namespace

std::string headerBlock(const header& h) {
  std::string b(512, '\0');
  char* p = b.data();
  put(p, 100, h.name);
  octal(p + 100, 8, h.mode);
  octal(p + 108, 8, 0);
  octal(p + 116, 8, 0);
  if (h.sizeField) {
    put(p + 124, 12, *h.sizeField);
  } else {
    octal(p + 124, 12, static_cast<uint64_t>(h.size));
  }
  octal(p + 136, 12, 0);
  p[156] = h.type;
  put(p + 157, 100, h.linkName);
  put(p + 257, 8, h.magic);
  put(p + 345, 155, h.prefix);
  // Overlaps the prefix from its 42nd byte on, so a sparse map overwrites the tail of a long
  // prefix.
  put(p + 386, 109, h.gnuSparse);
  // The checksum counts its own field as eight spaces, so they must be in place before the sum.
  std::memset(p + 148, ' ', 8);
  int64_t sum = 0;
  // Byte 0xE9 adds 233 unsigned but -23 signed; plain ASCII gives the same sum either way.
  for (char c : b) sum += h.signedSum ? static_cast<int64_t>(static_cast<signed char>(c))
                                      : static_cast<int64_t>(static_cast<unsigned char>(c));
  sum += h.sumDelta;
  if (sum < 0) {
    // Octal can't hold it; a base-256 field with the sign bit would be
    // refused anyway, so a negative sum is written as its magnitude.
    sum = -sum;
  }
  octal(p + 148, 7, static_cast<uint64_t>(sum));
  p[155] = ' ';
  // Must stay below 4096, the bits in the block.
  if (h.flipBit >= 0) b[h.flipBit / 8] ^= static_cast<char>(1 << (h.flipBit % 8));
  return b;
}

std::string paxRecord(std::string_view key, std::string_view value) {
  size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  // The length counts its own digits, which can add one: "path" and "ab" give body 9, try 10, then
  // settle at 11.
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

tarBuilder& tarBuilder::raw(std::string_view bytes) {
  out_.append(bytes);
  return *this;
}

tarBuilder& tarBuilder::header(const fixture::header& h) {
  out_ += headerBlock(h);
  return *this;
}

tarBuilder& tarBuilder::data(std::string_view d) {
  out_.append(d);
  // The outer modulo keeps a full block from gaining another 512 zeros.
  out_.append((512 - d.size() % 512) % 512, '\0');
  return *this;
}

tarBuilder& tarBuilder::file(std::string_view name, std::string_view content) {
  fixture::header h;
  h.name = std::string(name);
  h.size = static_cast<int64_t>(content.size());
  return header(h).data(content);
}

tarBuilder& tarBuilder::ext(char type, std::string_view content, std::string_view name) {
  fixture::header h;
  h.name = std::string(name);
  h.type = type;
  h.size = static_cast<int64_t>(content.size());
  return header(h).data(content);
}

tarBuilder& tarBuilder::end() {
  out_.append(1024, '\0');
  return *this;
}

std::string gzip(std::string_view bytes) {
  z_stream z{};
  // 31 is the largest window, 15, plus 16 for a gzip wrapper.
  if (deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace kiv::fixture
