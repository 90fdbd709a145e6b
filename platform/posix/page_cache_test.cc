// The POSIX backend of page_cache.h: what discarding pages does to memory.
#include "platform/page_cache.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace kiv::platform {
namespace {

// A restore gives back the pages of members already placed while the
// members beside them are still to be written: only the whole pages of
// the range may go, and the bytes around them on the same pages stay.
TEST(PageCacheTest, DiscardGivesBackOnlyTheWholePagesOfARange) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t len = 6 * page;
  void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* p = static_cast<uint8_t*>(m);
  struct Case {
    size_t from, to;          // the range given
    size_t goneFrom, goneTo;  // the bytes that read as zero after
  } cases[] = {
      {100, 4 * page + 50, page, 4 * page},  // partial pages at both ends stay
      {page, 3 * page, page, 3 * page},      // whole pages exactly
      {page + 1, 3 * page - 1, 0, 0},        // parts of two pages: nothing goes
      {10, 20, 0, 0},
      {5 * page - 7, 6 * page, 5 * page, 6 * page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << ".." << c.to);
    std::memset(p, 0xab, len);
    discardPages(p + c.from, c.to - c.from);
    size_t wrong = 0;
    for (size_t i = 0; i < len; i++) {
      const uint8_t want = i >= c.goneFrom && i < c.goneTo ? 0 : 0xab;
      if (p[i] != want && wrong++ == 0) ADD_FAILURE() << "byte " << i << " is " << int(p[i]);
    }
    EXPECT_EQ(wrong, 0u);
  }
  ::munmap(m, len);
}

}  // namespace
}  // namespace kiv::platform
