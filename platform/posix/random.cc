// POSIX backend of platform/random.h: getrandom.
#include <sys/random.h>

#include <cerrno>

#include "base/format.h"
#include "platform/posix/errno_text.h"
#include "platform/random.h"

namespace kiv::platform {

Error randomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // One call may deliver fewer bytes than asked, so p and n advance by what arrived: 256 of 600
    // leaves 344 for the next round.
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

}  // namespace kiv::platform
