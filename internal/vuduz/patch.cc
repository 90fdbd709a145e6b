/*
 * Encodes patches to a byte stream and decodes them again, with one varint format for all lengths
 * and offsets. When writing, the header and operations pass through tee, which both writes and
 * hashes them, and Finish appends the hash. When reading, OpenPatchSized chooses between a memory
 * and a stream path, reads the header and sets the count of operation bytes, which Next then uses
 * up. Reading never looks at the trailer; VerifyPatchIntegrity checks it separately and needs the
 * whole patch in memory.
 */
#include "internal/vuduz/patch.h"

#include <algorithm>
#include <string_view>

#include "base/format.h"

namespace kiv::vuduz {
namespace {

constexpr std::string_view kMagic = "deraza1";
constexpr size_t kReadBuffer = 4096;
// A literal read from a stream grows its buffer by at most this much per
// read, so a length that the stream can't back reserves little memory.
constexpr size_t kLiteralStep = size_t{1} << 20;

const Error errHeaderNotWritten = newError("patch header not written");

Bytes magicBytes() { return Bytes(reinterpret_cast<const uint8_t*>(kMagic.data()), kMagic.size()); }

}  // namespace

// Each round emits the low seven bits with the high bit set, and the final byte goes out without
// it. 300 becomes 0xAC 0x02, and 0 still takes one byte.
size_t encodeVarint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

void appendVarint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t buf[maxVarintLen];
  // The pointers passed to insert don't depend on the order in which the arguments are evaluated,
  // and buf is filled before insert copies from it.
  out.insert(out.end(), buf, buf + encodeVarint(buf, v));
}

Error writeVarint(Writer& w, uint64_t v) {
  uint8_t buf[maxVarintLen];
  return w.write(Bytes(buf, encodeVarint(buf, v)));
}

namespace {

// The varint decoder shared by the stream and memory paths: next() yields
// one byte or an error.
template <class NextByte>
Result<std::pair<uint64_t, int>> decodeVarint(NextByte next) {
  uint64_t v = 0;
  for (int i = 0; i < static_cast<int>(maxVarintLen); ++i) {
    KIV_ASSIGN(uint8_t b, next());
    if (b < 0x80) {
      // The tenth byte is shifted by 63, so only its lowest bit fits into 64 bits; anything above
      // 1 would lose bits.
      if (i == maxVarintLen - 1 && b > 1) return fail(newError("varint overflow"));
      return std::pair{v | static_cast<uint64_t>(b) << (7 * i), i + 1};
    }
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
  }
  // Reached when all ten bytes had the high bit set.
  return fail(newError("varint too long"));
}

}  // namespace

Result<std::pair<uint64_t, int>> readVarintCounted(Reader& r) {
  return decodeVarint([&]() -> Result<uint8_t> {
    uint8_t b;
    if (Error err = readFull(r, std::span(&b, 1))) return fail(err);
    return b;
  });
}

Error PatchWriter::tee(Bytes data) {
  // Large literals go in slices, so a destination that writes in the
  // background works while the next slice is hashed.
  while (!data.empty()) {
    Bytes part = data.first(std::min(data.size(), teeSlice));
    KIV_TRY(w_.write(part));
    hashed_.update(part.data(), part.size());
    data = data.subspan(part.size());
  }
  return {};
}

Error PatchWriter::WriteHeader(const PatchHeader& h) {
  if (wroteHd_) return newError("patch header already written");
  KIV_TRY(tee(magicBytes()));
  KIV_TRY(tee(h.SourceHash));
  KIV_TRY(tee(h.TargetHash));
  // Set only once all three parts are written, so after a header that failed part-way the other
  // calls still refuse to run.
  wroteHd_ = true;
  return {};
}

Error PatchWriter::Copy(uint64_t sourceOffset, uint64_t length) {
  if (!wroteHd_) return errHeaderNotWritten;
  const uint8_t op = opCopy;
  KIV_TRY(tee(Bytes(&op, 1)));
  uint8_t buf[maxVarintLen];
  KIV_TRY(tee(Bytes(buf, encodeVarint(buf, sourceOffset))));
  return tee(Bytes(buf, encodeVarint(buf, length)));
}

Error PatchWriter::Literal(Bytes data) {
  if (!wroteHd_) return errHeaderNotWritten;
  // This lets writeOps call Literal for every gap, including the empty ones between adjacent
  // matches.
  if (data.empty()) return {};
  const uint8_t op = opLiteral;
  KIV_TRY(tee(Bytes(&op, 1)));
  uint8_t buf[maxVarintLen];
  KIV_TRY(tee(Bytes(buf, encodeVarint(buf, data.size()))));
  return tee(data);
}

Error PatchWriter::Finish() {
  if (!wroteHd_) return errHeaderNotWritten;
  Digest sum = hashed_.finish();
  // Bypasses tee, because the running hash is already closed.
  return w_.write(sum);
}

Error PatchReader::readExact(std::span<uint8_t> buf) {
  if (mem_) {
    Bytes rest = mem_->rest();
    if (rest.size() < buf.size()) {
      // Uses up what is left, as readFull does on a stream, so both paths stand at the end of
      // input after a short read.
      mem_->skip(rest.size());
      return rest.empty() ? errEOF : errUnexpectedEOF;
    }
    std::copy_n(rest.data(), buf.size(), buf.data());
    mem_->skip(buf.size());
    return {};
  }
  return readFull(*r_, buf);
}

Result<std::pair<uint64_t, int>> PatchReader::varint() {
  if (mem_) {
    return decodeVarint([&]() -> Result<uint8_t> {
      Bytes rest = mem_->rest();
      if (rest.empty()) return fail(errEOF);
      mem_->skip(1);
      return rest[0];
    });
  }
  return readVarintCounted(*r_);
}

Result<PatchReader> OpenPatchSized(Reader& r, int64_t size) {
  // Also keeps remaining_, set at the end, from starting out negative.
  if (size < minPatchSize) {
    return fail(errorf("patch file too small (%d bytes; need ≥ %d for header+trailer)", size, minPatchSize));
  }
  PatchReader p;
  if (auto* mem = dynamic_cast<BytesReader*>(&r)) {
    // Bytes in memory need no buffer: every read is a view.
    p.r_ = p.mem_ = mem;
  } else if (auto* buf = dynamic_cast<BufferedReader*>(&r); buf && buf->bufferSize() >= kReadBuffer) {
    // A buffer that is already large enough is used as it is, which avoids copying the bytes
    // through a second one.
    p.r_ = buf;
  } else {
    // The buffer object lives on the heap, so r_ stays valid when the PatchReader itself is moved
    // to the caller.
    p.owned_ = std::make_unique<BufferedReader>(r, kReadBuffer);
    p.r_ = p.owned_.get();
  }
  uint8_t magic[7];
  if (Error err = p.readExact(magic)) return fail(errorf("read magic: %w", err));
  std::string_view got(reinterpret_cast<const char*>(magic), sizeof magic);
  if (got != kMagic) return fail(errorf("not a zazezadi file (magic = %q)", got));
  if (Error err = p.readExact(p.header_.SourceHash)) return fail(errorf("read source hash: %w", err));
  if (Error err = p.readExact(p.header_.TargetHash)) return fail(errorf("read target hash: %w", err));
  // Leaves out the trailer as well as the header: 103 = 7 + 32 + 32 + 32. A patch of exactly 103
  // bytes starts at 0, and the first Next returns errEOF.
  p.remaining_ = size - minPatchSize;
  return p;
}

Result<PatchReader> OpenPatchFromBytes(Bytes patch) {
  auto mem = std::make_unique<BytesReader>(patch);
  KIV_ASSIGN(PatchReader p, OpenPatchSized(*mem, static_cast<int64_t>(patch.size())));
  // r_ and mem_ already point at this object. Moving the unique_ptr hands over ownership without
  // changing the address; without it the object would be destroyed on return.
  p.owned_ = std::move(mem);
  return p;
}

Error PatchReader::Next(Op& op) {
  // The count, not the end of input, ends the operations, since the trailer still follows them.
  if (remaining_ < 1) return errEOF;
  uint8_t type;
  KIV_TRY(readExact(std::span(&type, 1)));
  remaining_ -= 1;
  if (type == opLiteral) {
    auto len = varint();
    if (!len) return errorf("literal length: %w", len.error());
    remaining_ -= len->second;
    uint64_t n = len->first;
    // The sign is tested first because a negative count cast to unsigned would be huge and let
    // almost any length through. With 5 bytes left, a one-byte length of 10 leaves 4, and 10 > 4
    // is refused before anything is allocated.
    if (remaining_ < 0 || n > static_cast<uint64_t>(remaining_)) {
      return errorf("literal length %d exceeds remaining payload %d", n, remaining_);
    }
    if (mem_) {
      Bytes rest = mem_->rest();
      if (rest.size() < n) {
        mem_->skip(rest.size());
        return errorf("literal payload: %w", rest.empty() ? errEOF : errUnexpectedEOF);
      }
      op.Data = rest.first(n);
      mem_->skip(n);
    } else {
      op.buffer.clear();
      while (op.buffer.size() < n) {
        size_t at = op.buffer.size();
        // A literal of 2.5 MiB is read in steps of 1, 1 and 0.5 MiB, each filled before the buffer
        // grows again.
        op.buffer.resize(at + std::min<uint64_t>(n - at, kLiteralStep));
        if (Error err = readFull(*r_, std::span(op.buffer).subspan(at))) {
          // readFull reports errEOF when a step finds no byte at all. After the first step that is
          // still the middle of the payload, so it is turned into errUnexpectedEOF.
          return errorf("literal payload: %w", at > 0 && err == errEOF ? errUnexpectedEOF : err);
        }
      }
      op.Data = op.buffer;
    }
    remaining_ -= static_cast<int64_t>(n);
    op.Type = opLiteral;
    op.Length = n;
    return {};
  }
  if (type == opCopy) {
    auto off = varint();
    if (!off) return errorf("copy offset: %w", off.error());
    remaining_ -= off->second;
    auto len = varint();
    if (!len) return errorf("copy length: %w", len.error());
    remaining_ -= len->second;
    op.Type = opCopy;
    op.SourceOffset = off->first;
    op.Length = len->first;
    // Drops the view an earlier literal may have left in the same op.
    op.Data = {};
    return {};
  }
  return errorf("unknown op byte 0x%02x", type);
}

Error VerifyPatchIntegrity(Bytes patch) {
  if (patch.size() < 32) return errorf("patch too small for trailer (%d bytes)", patch.size());
  // For a patch of exactly 32 bytes this is 0, and the trailer is compared with the hash of empty
  // input.
  size_t body = patch.size() - 32;
  Digest sum = sha256(patch.data(), body);
  if (!std::equal(sum.begin(), sum.end(), patch.begin() + static_cast<std::ptrdiff_t>(body))) {
    return errorf("patch trailer mismatch: payload sha=%x, trailer=%x", sum, patch.subspan(body));
  }
  return {};
}

}  // namespace kiv::vuduz
