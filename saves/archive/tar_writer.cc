#include "saves/archive/tar_writer.h"

#include <cstring>

namespace kiv {

namespace {

constexpr size_t kBlock = 512;
const uint8_t kZeros[2 * kBlock] = {};

// Zero-padded octal with a terminating NUL, filling the field.
void octal(uint8_t* field, size_t width, uint64_t v) {
  field[width - 1] = 0;
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<uint8_t>('0' + (v & 7));
    v >>= 3;
  }
}

uint64_t padding(uint64_t n) { return (kBlock - n % kBlock) % kBlock; }

}  // namespace

void tarHeaderBlock(uint8_t b[512], std::string_view name, char type, uint32_t mode,
                    uint64_t size, bool devices) {
  std::memset(b, 0, kBlock);
  std::memcpy(b, name.data(), name.size() < 100 ? name.size() : 100);
  octal(b + 100, 8, mode);
  octal(b + 108, 8, 0);   // uid
  octal(b + 116, 8, 0);   // gid
  octal(b + 124, 12, size);
  octal(b + 136, 12, 0);  // mtime
  b[156] = static_cast<uint8_t>(type);
  std::memcpy(b + 257, "ustar  ", 8);  // GNU magic and version, NUL-terminated
  // Owner and group names stay zero-filled.
  if (devices) {
    octal(b + 329, 8, 0);
    octal(b + 337, 8, 0);
  }
  std::memset(b + 148, ' ', 8);
  uint32_t sum = 0;
  for (size_t i = 0; i < kBlock; i++) sum += b[i];
  // Six octal digits, a NUL and a space: the customary checksum layout.
  octal(b + 148, 7, sum);
  b[155] = ' ';
}

Error TarWriter::finishMember() {
  if (left_ > 0) return errTarMissingBytes;
  if (pad_ > 0) KIV_TRY(out_.write(kZeros, static_cast<size_t>(pad_)));
  pad_ = 0;
  return {};
}

Error TarWriter::writeHeader(std::string_view name, uint64_t size) {
  KIV_TRY(finishMember());
  uint8_t block[kBlock];
  if (name.size() > 100) {
    uint64_t n = name.size() + 1;
    tarHeaderBlock(block, "././@LongLink", 'L', 0, n, false);
    KIV_TRY(out_.write(block, kBlock));
    KIV_TRY(out_.write(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    // The trailing NUL and the padding are zeros alike.
    KIV_TRY(out_.write(kZeros, static_cast<size_t>(1 + padding(n))));
  }
  tarHeaderBlock(block, name, '0', 0644, size, true);
  KIV_TRY(out_.write(block, kBlock));
  left_ = size;
  pad_ = padding(size);
  return {};
}

Error TarWriter::write(const uint8_t* p, size_t n) {
  if (n > left_) return errTarWriteTooLong;
  KIV_TRY(out_.write(p, n));
  left_ -= n;
  return {};
}

Error TarWriter::close() {
  KIV_TRY(finishMember());
  return out_.write(kZeros, sizeof kZeros);
}

}  // namespace kiv
