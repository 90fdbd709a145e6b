// The parts of platform/random.h built on the backend's randomBytes.
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "platform/random.h"

namespace kiv::platform {
namespace {

// Nothing sound is left to continue with when the OS source fails.
void fillOrAbort(void* buf, size_t n) {
  if (Error err = randomBytes(buf, n)) {
    std::fprintf(stderr, "fatal: %s\n", err.message().c_str());
    std::abort();
  }
}

}  // namespace

uint64_t randomUint64() {
  uint64_t v = 0;
  fillOrAbort(&v, sizeof v);
  return v;
}

uint32_t randomUint32() { return uint32_t(randomUint64()); }

std::string randomHex(size_t n) {
  std::string bytes(n, '\0');
  fillOrAbort(bytes.data(), n);
  return hexBytes(bytes);
}

}  // namespace kiv::platform
