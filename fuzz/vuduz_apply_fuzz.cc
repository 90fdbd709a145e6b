// Fuzz target of patch application over a small fixed source. The input is
// the patch; its source hash is taken as given so that the operations run.
// Success must mean the output hashes to the patch's target hash. Build
// with clang (see fuzz/CMakeLists.txt).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/vuduz/apply.h"

namespace {

using namespace kiv;
using namespace kiv::vuduz;

// Keeps the output small: copies can repeat the source many times over.
class CappedWriter final : public Writer {
 public:
  Error write(Bytes data) override {
    if (out.size() + data.size() > (1 << 20)) return newError("output too large");
    out.insert(out.end(), data.begin(), data.end());
    return {};
  }
  std::vector<uint8_t> out;
};

const std::vector<uint8_t>& source() {
  static std::vector<uint8_t> s = [] {
    std::vector<uint8_t> v(5000);
    uint32_t x = 1;
    for (auto& b : v) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    return v;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pr = OpenPatchFromBytes(Bytes(data, size));
  if (!pr) return 0;
  CappedWriter w;
  readerAtFromBytes src(source());
  ApplyResult r = Apply(w, *pr, src, pr->header().SourceHash);
  Digest produced = sha256(w.out.data(), w.out.size());
  if (!r.err && (produced != pr->header().TargetHash || r.target != produced)) std::abort();
  return 0;
}
