// Helpers shared by the engine's tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/vuduz/io.h"
#include "internal/vuduz/patch.h"

namespace kiv::vuduz::testing {

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

inline std::vector<uint8_t> toBytes(std::string_view s) { return {s.begin(), s.end()}; }

inline Bytes view(const std::vector<uint8_t>& v) { return Bytes(v.data(), v.size()); }

// A plain (non-memory) reader that hands out at most `step` bytes per read,
// so the engine takes its streaming paths.
class ChunkedReader final : public Reader {
 public:
  ChunkedReader(Bytes data, size_t step) : data_(data), step_(step) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size() - off_});
    std::copy_n(data_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }

 private:
  Bytes data_;
  size_t step_;
  size_t off_ = 0;
};

// A reader that fails on its first read.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(Error err) : err_(std::move(err)) {}
  Result<size_t> read(std::span<uint8_t>) override { return fail(err_); }
  Error err_;
};

// A writer that fails once `okWrites` writes have succeeded.
class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(int okWrites) : left_(okWrites) {}
  Error write(Bytes data) override {
    if (left_-- <= 0) return newError("disk full");
    out.insert(out.end(), data.begin(), data.end());
    return {};
  }
  std::vector<uint8_t> out;

 private:
  int left_;
};

// One decoded operation, for comparisons.
struct OpView {
  uint8_t type;
  uint64_t offset;  // copies
  uint64_t length;
  std::vector<uint8_t> data;  // literals
  friend bool operator==(const OpView&, const OpView&) = default;
};
inline OpView copyOp(uint64_t off, uint64_t len) { return {opCopy, off, len, {}}; }
inline OpView literalOp(std::vector<uint8_t> d) { return {opLiteral, 0, d.size(), std::move(d)}; }

inline void PrintTo(const OpView& o, std::ostream* os) {
  if (o.type == opCopy) *os << "copy(" << o.offset << "," << o.length << ")";
  else *os << "literal(" << o.length << ")";
}

// All operations of a patch; fails the calling test on a decode error.
inline std::vector<OpView> decodeOps(const std::vector<uint8_t>& patch) {
  std::vector<OpView> ops;
  auto pr = OpenPatchFromBytes(view(patch));
  if (!pr) {
    ADD_FAILURE() << pr.error().message();
    return ops;
  }
  Op op;
  for (Error err; !(err = pr->Next(op));) {
    ops.push_back({op.Type, op.Type == opCopy ? op.SourceOffset : 0, op.Length, {op.Data.begin(), op.Data.end()}});
  }
  return ops;
}

}  // namespace kiv::vuduz::testing
