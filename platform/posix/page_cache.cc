// POSIX backend of platform/page_cache.h.
#include "platform/page_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <string>

namespace kiv::platform {

namespace {

// The file at path opened for reading only, or -1.
int openForAdvice(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return -1;
  return ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// The whole pages of [p, p + n), as [from, to); empty when there are none.
std::pair<uintptr_t, uintptr_t> wholePages(void* p, size_t n) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  return {from, std::max(from, to)};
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
  auto [from, to] = wholePages(p, n);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

void discardPages(void* p, size_t n) {
  auto [from, to] = wholePages(p, n);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace kiv::platform
