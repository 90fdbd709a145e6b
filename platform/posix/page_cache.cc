// POSIX backend of platform/page_cache.h.
#include "platform/page_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include <string>

namespace kiv::platform {

namespace {

// The file at path opened for reading only, or -1.
int openForAdvice(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return -1;
  return ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

void dropCachedPages(std::string_view path, int64_t offset, int64_t length) {
  int fd = openForAdvice(path);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, off_t(offset), off_t(length), POSIX_FADV_DONTNEED);
  ::close(fd);
}

void prefaultForWriting(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace kiv::platform
