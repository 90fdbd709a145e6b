/*
 * Decodes a tar stream block by block and yields one member at a time. budgetReader caps what
 * rawTar may draw, rawTar decodes single headers, and memberReader loops over rawTar to fold
 * extension records into the member after them. They share one stream position: next() leaves it
 * at the member's data, readBody or copyBody takes h.size bytes and notes the padding, and the
 * following next() skips that padding. The end of the archive travels as the error errArchiveEnd.
 */
#include "saves/archive/tar_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/format.h"

namespace kiv {

namespace {

constexpr size_t kBlock = 512;

std::string_view field(const uint8_t* b, size_t off, size_t len) {
  return std::string_view(reinterpret_cast<const char*>(b) + off, len);
}

std::string_view cString(std::string_view f) {
  size_t nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

}  // namespace

Result<size_t> budgetReader::read(std::span<uint8_t> buf) {
  // An empty buffer must not reach the probe below, which would consume a byte.
  if (buf.empty()) return size_t{0};
  if (left_ > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    KIV_ASSIGN(size_t n, r_.read(buf.first(want)));
    left_ -= static_cast<int64_t>(n);
    return n;
  }
  // With the budget spent, a one-byte probe tells a stream that ends exactly at the limit from one
  // that goes on.
  uint8_t one;
  KIV_ASSIGN(size_t n, r_.read(std::span<uint8_t>(&one, 1)));
  if (n == 0) return size_t{0};
  return fail(errArchiveExpands);
}

Error readErr(const Error& e) {
  // Returned bare, even when already wrapped, so that callers can compare it with ==.
  if (is(e, errArchiveExpands)) return errArchiveExpands;
  return errorf("read save archive: %w", e);
}

Result<int64_t> tarNumber(std::string_view f) {
  // The top bit of the first byte marks base-256: big-endian, with 0x40 as the sign. A field of
  // 0x80, nine zero bytes, 1, 0 gives 256.
  if (!f.empty() && (static_cast<uint8_t>(f[0]) & 0x80)) {
    if (static_cast<uint8_t>(f[0]) & 0x40) return fail(newError("negative number"));
    uint64_t v = static_cast<uint8_t>(f[0]) & 0x7f;
    for (size_t i = 1; i < f.size(); i++) {
      // Checked before the shift: 2^55-1 shifted by 8 with the low byte filled is 2^63-1, the
      // largest int64_t.
      if (v > 0x7FFFFFFFFFFFFFull) return fail(newError("number out of range"));
      v = (v << 8) | static_cast<uint8_t>(f[i]);
    }
    return static_cast<int64_t>(v);
  }
  // Writers pad with spaces or NULs on either side: "  17 " is parsed as "17", octal for 15.
  auto trimmed = [](char c) { return c == ' ' || c == '\0'; };
  size_t a = 0, b = f.size();
  while (a < b && trimmed(f[a])) a++;
  while (b > a && trimmed(f[b - 1])) b--;
  std::string_view t = f.substr(a, b - a);
  if (t.empty()) return int64_t{0};
  int64_t v = 0;
  // A leading sign is accepted by the parse; a negative value is refused below.
  std::string_view digits = t;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 8);
  // The parse must consume every digit: "0000000009x" stops at the 9 and is refused. "-0" passes
  // as 0.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || (neg && v != 0)) {
    return fail(errorf("bad octal %q", t));
  }
  return v;
}

Error checkSum(const uint8_t b[512]) {
  auto stored = tarNumber(field(b, 148, 8));
  if (!stored) return errorf("save archive header has a bad checksum field: %w", stored.error());
  // The checksum field counts as eight spaces. Sums of the whole block,
  // less the field: a loop without a test in it is one the compiler makes
  // wide.
  int64_t unsignedSum = 8 * ' ', signedSum = 8 * ' ';
  for (size_t i = 0; i < kBlock; i++) {
    unsignedSum += b[i];
    signedSum += static_cast<int8_t>(b[i]);
  }
  // Takes the field's real bytes out again, leaving the eight spaces (256) both sums began with.
  for (size_t i = 148; i < 156; i++) {
    unsignedSum -= b[i];
    signedSum -= static_cast<int8_t>(b[i]);
  }
  // The sums differ only where a byte is 0x80 or more: 0xE9 adds 233 to one and -23 to the other.
  if (*stored != unsignedSum && *stored != signedSum) {
    return newError("save archive header checksum mismatch");
  }
  return {};
}

// Each record is "<len> key=value\n", where len counts the whole record, itself and the newline
// included: "9 path=a\n" is nine bytes. Later records override earlier ones.
Result<paxInfo> paxRecords(std::string_view data) {
  const Error bad = newError("bad PAX record in save archive");
  paxInfo info;
  std::optional<std::string>& path = info.path;
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return fail(bad);
    uint64_t len = 0;
    auto [end, ec] = std::from_chars(data.data(), data.data() + sp, len, 10);
    if (ec != std::errc() || end != data.data() + sp) return fail(bad);
    // At least one byte must follow the space, or the length rec.size() - sp - 2 below would wrap
    // around.
    if (len <= sp + 1 || len > data.size()) return fail(bad);
    std::string_view rec = data.substr(0, static_cast<size_t>(len));
    if (rec.back() != '\n') return fail(bad);
    std::string_view kv = rec.substr(sp + 1, rec.size() - sp - 2);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return fail(bad);
    std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (key == "path") {
      if (value.empty()) {
        // An empty value withdraws a path set earlier in the same set.
        path.reset();
      } else {
        path = std::string(value);
      }
    } else if (key == "size") {
      // Bodies are read by the header's size, so an override can't be honoured and is refused.
      return fail(newError("save archive uses a PAX size override"));
    } else if (key.starts_with("GNU.sparse.")) {
      info.sparse = true;
      if (key == "GNU.sparse.name" && !value.empty()) info.sparseName = std::string(value);
    }
    data.remove_prefix(static_cast<size_t>(len));
  }
  return info;
}

Result<std::optional<std::string>> paxPath(std::string_view data) {
  KIV_ASSIGN(paxInfo info, paxRecords(data));
  return info.path;
}

Result<rawHeader> rawTar::next() {
  if (done_) return fail(errArchiveEnd);
  if (pad_ > 0) {
    DiscardWriter skip;
    if (Error err = copyExact(r_, skip, static_cast<uint64_t>(pad_))) return fail(readErr(err));
    pad_ = 0;
  }
  uint8_t b[kBlock];
  bool none = false;
  // `none` separates a stream that ends between blocks, a normal end, from one cut inside a
  // header, an error.
  if (Error err = readFull(r_, std::span<uint8_t>(b, kBlock), &none)) return fail(readErr(err));
  if (none) {
    done_ = true;
    return fail(errArchiveEnd);
  }
  // One zero block ends the archive. This comes before checkSum, which would refuse it: the stored
  // sum is 0, the computed one 256.
  if (std::all_of(b, b + kBlock, [](uint8_t c) { return c == 0; })) {
    done_ = true;
    return fail(errArchiveEnd);
  }
  if (Error err = checkSum(b)) return fail(err);
  auto size = tarNumber(field(b, 124, 12));
  if (!size) return fail(errorf("save archive header has a bad size: %w", size.error()));
  rawHeader h;
  h.type = static_cast<char>(b[156]);
  h.size = *size;
  if (h.type == 'S') {
    h.sparse = true;
    // An old GNU sparse header holds four entries of the map; a flag at
    // 482 says more follow in blocks of 21, each flagged at 504, before the
    // data (which the size counts without them).
    bool more = b[482] != 0;
    uint8_t ext[kBlock];
    while (more) {
      if (Error err = readFull(r_, std::span<uint8_t>(ext, kBlock))) return fail(readErr(err));
      // Bounds the chain within this one header; memberReader adds the blocks to its running
      // total.
      if (++h.extraBlocks > maxArchiveHeaders) {
        return fail(errorf("save archive has more than %d members", maxArchiveHeaders));
      }
      more = ext[504] != 0;
    }
  }
  std::string_view name = cString(field(b, 0, 100));
  // The NUL is part of the comparison: GNU's magic has a space there, and its headers must not
  // have a prefix read from 345.
  if (field(b, 257, 6) == std::string_view("ustar\0", 6)) {
    std::string_view prefix = cString(field(b, 345, 155));
    if (!prefix.empty()) {
      h.name.reserve(prefix.size() + 1 + name.size());
      h.name.append(prefix).append("/").append(name);
      return h;
    }
  }
  h.name.assign(name);
  return h;
}

Result<std::string> rawTar::readBody(int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  if (Error err = readFull(r_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()))) {
    return fail(readErr(err));
  }
  // The outer modulo turns a full block into no padding: n = 3 gives 509, n = 512 gives 0.
  pad_ = (kBlock - n % kBlock) % kBlock;
  return out;
}

Error rawTar::copyBody(ByteWriter& w, int64_t n) {
  if (Error err = copyExact(r_, w, static_cast<uint64_t>(n))) return readErr(err);
  pad_ = (kBlock - n % kBlock) % kBlock;
  return {};
}

namespace {

// A name with a folder "GNUSparseFile.<digits>", which is how GNU tar
// names the stand-in member of a sparse file in PAX archives.
bool sparseStandIn(std::string_view name) {
  constexpr std::string_view mark = "GNUSparseFile.";
  for (size_t at = name.find(mark); at != std::string_view::npos; at = name.find(mark, at + 1)) {
    // The mark must begin a folder name, so "MyGNUSparseFile.1/a" doesn't count.
    if (at > 0 && name[at - 1] != '/') continue;
    size_t end = at + mark.size(), digits = end;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') digits++;
    if (digits > end && digits < name.size() && name[digits] == '/') return true;
  }
  return false;
}

}  // namespace

Result<rawHeader> memberReader::next() {
  // These live for one call, so records affect only the next member, while headers_ keeps counting
  // across calls.
  std::optional<std::string> pending;
  bool sparse = false;
  std::optional<std::string> sparseName;
  for (;;) {
    KIV_ASSIGN(rawHeader h, tar_.next());
    headers_ += h.extraBlocks;
    if (++headers_ > maxArchiveHeaders) {
      return fail(errorf("save archive has more than %d members", maxArchiveHeaders));
    }
    switch (h.type) {
      case 'K':
      case 'L':
      case 'g':
      case 'x': {
        // Checked before readBody, which allocates the whole body at once.
        if (h.size > maxExtRecordBytes) {
          return fail(errorf("save archive extension record too large (%d bytes)", h.size));
        }
        KIV_ASSIGN(std::string data, tar_.readBody(h.size));
        if (h.type == 'L') {
          // Drops the NULs that end the name; a body of nothing but NULs becomes an empty name.
          size_t end = data.find_last_not_of('\0');
          data.resize(end == std::string::npos ? 0 : end + 1);
          pending = std::move(data);
        } else if (h.type == 'x') {
          KIV_ASSIGN(paxInfo info, paxRecords(data));
          // A set without a path leaves the name from an earlier 'L' record in place.
          if (info.path) pending = std::move(*info.path);
          sparse = sparse || info.sparse;
          if (info.sparseName) sparseName = std::move(info.sparseName);
        } else if (h.type == 'g') {
          // Parsed only so that a malformed record or a "size" key fails; its path is not applied.
          KIV_ASSIGN(auto ignored, paxPath(data));
          (void)ignored;
        }
        continue;
      }
      default:
        // An empty long name counts as none, as an empty PAX path does.
        if (pending && !pending->empty()) h.name = std::move(*pending);
        h.sparse = h.sparse || sparse || sparseStandIn(h.name);
        if (h.sparse && sparseName) h.name = std::move(*sparseName);
        return h;
    }
  }
}

}  // namespace kiv
