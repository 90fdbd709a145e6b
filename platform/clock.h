// The clock and sleeping.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/time.h"

namespace kiv::platform {

// The current wall-clock time, in UTC.
Time now();

// The offset of the local time zone from UTC, in seconds east, at the
// given moment (daylight saving included); 0 when it can't be told.
int32_t localOffsetAt(int64_t unixSeconds);

// now() shown in the local time zone: the same moment, with the offset
// that its text form (RFC 3339) carries.
Time nowLocal();

// A monotonic reading in nanoseconds, for measuring intervals; its origin
// is unspecified.
int64_t monotonicNanos();

// Sleeps for at least d (nothing for zero or negative durations), resuming
// after interruptions by signals.
void sleepFor(std::chrono::nanoseconds d);

}  // namespace kiv::platform
