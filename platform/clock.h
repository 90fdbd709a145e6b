// The clock and sleeping.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/time.h"

namespace kiv::platform {

// The current wall-clock time, in UTC.
Time now();

// A monotonic reading in nanoseconds, for measuring intervals; its origin
// is unspecified.
int64_t monotonicNanos();

// Sleeps for at least d (nothing for zero or negative durations), resuming
// after interruptions by signals.
void sleepFor(std::chrono::nanoseconds d);

}  // namespace kiv::platform
