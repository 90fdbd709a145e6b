// Advice to the OS about the cached pages of a file, and about pages of
// this process's memory.
#pragma once

#include <algorithm>
#include <cstddef>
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

// Makes the OS give memory to the whole pages of [p, p + n) now, as a first
// write to them would, without changing what they hold
// (MADV_POPULATE_WRITE): for a thread that takes that cost off another one
// that will write there soon. Advice only; nothing is done where the OS
// has no such call (Windows, older kernels).
void prefaultForWriting(void* p, size_t n);

// Gives the whole pages of [p, p + n) back to the OS now (MADV_DONTNEED):
// what they held is lost, and they read as fresh zeroed memory after. For
// memory that stays allocated but won't be read again, given back by a
// thread that has the time rather than by the one that frees it later.
// Nothing is done where the OS has no such call for a process's own heap
// memory (Windows): the pages then go when the memory is freed.
void discardPages(void* p, size_t n);

// How far into a buffer of `room` bytes, `written` of them written so far,
// a thread that prefaults it ahead of the writes goes: as much again as
// has been written, between 1 and 16 MiB, so that a small buffer takes
// little.
inline size_t prefaultTarget(size_t written, size_t room) {
  return std::min(room, written + std::clamp<size_t>(written, size_t{1} << 20, size_t{16} << 20));
}

}  // namespace kiv::platform
