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

int64_t monotonicNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepFor(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  struct timespec req;
  req.tv_sec = d.count() / 1000000000;
  req.tv_nsec = d.count() % 1000000000;
  // nanosleep leaves the remaining time in req when a signal interrupts it.
  while (::nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

}  // namespace kiv::platform
