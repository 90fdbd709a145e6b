// Advice to the OS about the cached pages of a file.
#pragma once

#include <cstdint>
#include <string_view>

namespace kiv::platform {

// Tells the OS that the cached pages of bytes [offset, offset + length) of
// the file at path won't be read again soon, so that it may drop them and
// give their memory to the next pages it caches. The bytes on disk stay as
// they are; pages not yet written out, or mapped by a process, are kept.
// Advice only: nothing is reported, and where the OS takes no such advice
// (Windows) nothing is done.
void dropCachedPages(std::string_view path, int64_t offset, int64_t length);

// Starts writing bytes [offset, offset + length) of the file at path out to
// its disk without waiting for it (sync_file_range), for a writer that
// knows they will be written out soon anyway. Advice only, as above; on
// Windows nothing is done.
void startWritingOut(std::string_view path, int64_t offset, int64_t length);

}  // namespace kiv::platform
