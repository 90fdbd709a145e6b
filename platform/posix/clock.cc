/*
 * Wraps the POSIX clocks, the local UTC offset and sleeping; nowLocal adds to the time from now
 * the offset in force at that same instant.
 */
#include <time.h>

#include <cerrno>

#include "platform/clock.h"

namespace kiv::platform {

Time now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.unix = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  return t;
}

int32_t localOffsetAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local;
  // A time whose year does not fit in struct tm makes localtime_r fail, and the offset then falls
  // back to 0.
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

Time nowLocal() {
  Time t = now();
  t.offset = localOffsetAt(t.unix);
  return t;
}

int64_t monotonicNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepFor(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  struct timespec req;
  // 1.5 s becomes tv_sec 1 and tv_nsec 500000000.
  req.tv_sec = d.count() / 1000000000;
  req.tv_nsec = d.count() % 1000000000;
  // nanosleep leaves the remaining time in req when a signal interrupts it.
  while (::nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

}  // namespace kiv::platform
