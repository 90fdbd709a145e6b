// Fuzz target of the signature reader. Whatever it accepts must encode back
// to exactly the bytes it read, and a stream gives the same result as bytes
// in memory. Build with clang (see fuzz/CMakeLists.txt).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/vuduz_trickle.h"
#include "internal/vuduz/diff.h"
#include "internal/vuduz/signature.h"

using namespace kiv;
using namespace kiv::vuduz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesReader mem(Bytes(data, size));
  auto sig = ReadSignature(mem);
  TrickleReader stream(data, size, 3);
  auto sig2 = ReadSignature(stream);
  if (sig.has_value() != sig2.has_value()) std::abort();
  if (!sig) {
    if (sig.error().message() != sig2.error().message()) std::abort();
    return 0;
  }
  std::vector<uint8_t> back = encodeSignature(*sig);
  size_t used = size - mem.rest().size();
  if (back.size() != used || std::memcmp(back.data(), data, used) != 0) std::abort();
  // The parsed table drives the match finder over the input itself.
  if (sig->BlockSize <= 4096) {
    auto matches = findMatches(*sig, Bytes(data, size), 1);
    if (matches != findMatches(*sig, Bytes(data, size), 3, sig->BlockSize)) std::abort();
  }
  return 0;
}
