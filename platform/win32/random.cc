// Windows backend of platform/random.h: the system's preferred generator
// through BCryptGenRandom.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/random.h"

namespace kiv::platform {

Error randomBytes(void* buf, size_t n) {
  auto* p = static_cast<PUCHAR>(buf);
  while (n > 0) {
    ULONG k = n > 0x40000000 ? 0x40000000 : ULONG(n);
    NTSTATUS st = BCryptGenRandom(nullptr, p, k, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return errorf("BCryptGenRandom: status 0x%x", uint32_t(st));
    p += k;
    n -= k;
  }
  return {};
}

uint64_t randomUint64() {
  uint64_t v = 0;
  if (Error err = randomBytes(&v, sizeof v)) {
    std::fprintf(stderr, "fatal: %s\n", err.message().c_str());
    std::abort();
  }
  return v;
}

uint32_t randomUint32() { return uint32_t(randomUint64()); }

std::string randomHex(size_t n) {
  std::string bytes(n, '\0');
  if (Error err = randomBytes(bytes.data(), n)) {
    std::fprintf(stderr, "fatal: %s\n", err.message().c_str());
    std::abort();
  }
  return hexBytes(bytes);
}

}  // namespace kiv::platform
