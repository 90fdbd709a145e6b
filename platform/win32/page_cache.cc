// Windows backend of platform/page_cache.h: the system cache takes no advice
// for a range of a file, and the heap's memory goes back when it is freed,
// so there is nothing to do.
#include "platform/page_cache.h"

namespace kiv::platform {

void dropCachedPages(std::string_view, int64_t, int64_t) {}
void prefaultForWriting(void*, size_t) {}
void discardPages(void*, size_t) {}

}  // namespace kiv::platform
