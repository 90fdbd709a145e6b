// Windows backend of platform/random.h: the system's preferred generator
// through BCryptGenRandom.
#include <windows.h>
#include <bcrypt.h>

#include "base/format.h"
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

}  // namespace kiv::platform
