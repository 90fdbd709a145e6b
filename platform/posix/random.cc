#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "platform/posix/errno_text.h"
#include "platform/random.h"

namespace kiv::platform {

Error randomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errorf("getrandom: %s", posix::errnoText(errno));
    }
    p += got;
    n -= size_t(got);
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
  while (n > 0) {
    uint64_t v = randomUint64();
    size_t k = n < sizeof v ? n : sizeof v;
    std::memcpy(bytes.data() + bytes.size() - n, &v, k);
    n -= k;
  }
  return hexBytes(bytes);
}

}  // namespace kiv::platform
