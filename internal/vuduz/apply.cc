#include "internal/vuduz/apply.h"

#include <algorithm>

#include "base/format.h"

namespace kiv::vuduz {
namespace {

// Passes every byte to the destination, then to the running hash.
class HashingWriter final : public Writer {
 public:
  explicit HashingWriter(Writer& dst) : dst_(dst) {}
  Error write(Bytes data) override {
    while (!data.empty()) {
      Bytes part = data.first(std::min(data.size(), teeSlice));
      KIV_TRY(dst_.write(part));
      h_.update(part.data(), part.size());
      data = data.subspan(part.size());
    }
    return {};
  }
  Digest finish() { return h_.finish(); }

 private:
  Writer& dst_;
  Sha256 h_;
};

}  // namespace

Error copyFromSource(Writer& w, ReaderAt& src, uint64_t off, uint64_t length, std::vector<uint8_t>* buf) {
  std::vector<uint8_t> local;
  if (!buf) buf = &local;
  buf->resize(copyBufferSize);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, copyBufferSize));
    ReadAtResult r = src.readAt(std::span(*buf).first(want), static_cast<int64_t>(off));
    if (r.n > 0) {
      if (Error err = w.write(std::span<const uint8_t>(*buf).first(r.n))) return errorf("write copy: %w", err);
      length -= r.n;
      off += r.n;
    }
    if (r.err) {
      if (r.err == errEOF && length == 0) return {};
      return errorf("read source at %d: %w", off, r.err);
    }
  }
  return {};
}

ApplyResult Apply(Writer& dst, PatchReader& pr, ReaderAt& src, const Digest& sourceHash) {
  const PatchHeader& h = pr.header();
  if (sourceHash != h.SourceHash) {
    return {{}, errorf("source hash mismatch: have %x, patch expects %x", sourceHash, h.SourceHash)};
  }
  HashingWriter out(dst);
  Op op;
  std::vector<uint8_t> buf(copyBufferSize);
  for (;;) {
    Error err = pr.Next(op);
    if (err == errEOF) {
      Digest got = out.finish();
      if (got != h.TargetHash) {
        return {got, errorf("target hash mismatch after apply: produced %x, patch expects %x", got, h.TargetHash)};
      }
      return {got, {}};
    }
    if (err) return {{}, errorf("decode op: %w", err)};
    switch (op.Type) {
      case opCopy:
        if (Error e = copyFromSource(out, src, op.SourceOffset, op.Length, &buf)) return {{}, e};
        break;
      case opLiteral:
        if (Error e = out.write(op.Data)) return {{}, errorf("write literal: %w", e)};
        break;
      default:
        return {{}, errorf("unknown op type 0x%02x", op.Type)};
    }
  }
}

}  // namespace kiv::vuduz
