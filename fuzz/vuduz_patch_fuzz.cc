// Fuzz target of the patch reader: OpenPatchSized over a stream and
// OpenPatchFromBytes over memory must agree on every operation and every
// error. The first byte picks how far the declared size is off from the
// real one. Build with clang (see fuzz/CMakeLists.txt).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/vuduz_trickle.h"
#include "internal/vuduz/patch.h"

namespace {

using namespace kiv;
using namespace kiv::vuduz;

struct Seen {
  std::vector<std::string> ops;
  std::string end;
};

Seen drain(Result<PatchReader> pr) {
  Seen s;
  if (!pr) {
    s.end = "open: " + pr.error().message();
    return s;
  }
  Op op;
  for (int i = 0; i < 100000; ++i) {
    Error err = pr->Next(op);
    if (err) {
      s.end = err == errEOF ? "end" : err.message();
      return s;
    }
    if (op.Data.size() != (op.Type == opLiteral ? op.Length : 0)) std::abort();
    std::string d(op.Data.begin(), op.Data.end());
    s.ops.push_back(std::to_string(op.Type) + ":" + std::to_string(op.Type == opCopy ? op.SourceOffset : 0) + ":" +
                    std::to_string(op.Length) + ":" + d);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int64_t skew = static_cast<int8_t>(data[0]);
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  int64_t declared = static_cast<int64_t>(n) + skew;
  TrickleReader a(p, n, 5);
  BytesReader b(Bytes(p, n));
  Seen sa = drain(OpenPatchSized(a, declared));
  Seen sb = drain(OpenPatchSized(b, declared));
  if (sa.ops != sb.ops || sa.end != sb.end) std::abort();
  if (skew == 0) {
    Seen sc = drain(OpenPatchFromBytes(Bytes(p, n)));
    if (sc.ops != sb.ops || sc.end != sb.end) std::abort();
    VerifyPatchIntegrity(Bytes(p, n)).ignore();
  }
  return 0;
}
