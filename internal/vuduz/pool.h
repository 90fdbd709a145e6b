// A fork-join helper for the data-parallel kernels of the engine (block
// hashing, match finding). Every call starts its threads and joins them
// before it returns, so nothing runs in the background afterwards.
#pragma once

#include <cstddef>
#include <functional>

namespace kiv::vuduz {

// The thread count to use for `requested` (0 means one per hardware thread);
// always at least 1.
int threadCount(int requested);

// Runs task(i) for every i in [0, count) on up to `threads` threads (the
// caller's thread included). Tasks are handed out in ascending order, so a
// long task placed first starts first. Returns when all tasks have finished.
void parallelFor(size_t count, int threads, const std::function<void(size_t)>& task);

}  // namespace kiv::vuduz
