// Windows backend of platform/clock.h.
#include <windows.h>

#include "platform/clock.h"

namespace kiv::platform {
namespace {

// FILETIME counts 100-nanosecond intervals since 1601-01-01.
constexpr int64_t kUnixEpochAsFiletime = 116444736000000000;

}  // namespace

Time now() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  int64_t t = (int64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - kUnixEpochAsFiletime;
  Time out;
  out.unix = t / 10000000;
  out.nanos = int32_t(t % 10000000) * 100;
  if (out.nanos < 0) {
    out.unix--;
    out.nanos += 1000000000;
  }
  return out;
}

int32_t localOffsetAt(int64_t unixSeconds) {
  int64_t ticks = unixSeconds * 10000000 + kUnixEpochAsFiletime;
  if (ticks < 0) return 0;
  FILETIME ft{DWORD(ticks), DWORD(ticks >> 32)};
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
  FILETIME lft;
  if (!SystemTimeToFileTime(&local, &lft)) return 0;
  int64_t lticks = int64_t(lft.dwHighDateTime) << 32 | lft.dwLowDateTime;
  // Both readings drop the sub-second part alike, so the difference is
  // whole seconds.
  int64_t whole = ticks - ticks % 10000000;
  return int32_t((lticks - whole) / 10000000);
}

Time nowLocal() {
  Time t = now();
  t.offset = localOffsetAt(t.unix);
  return t;
}

int64_t monotonicNanos() {
  static const int64_t freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return int64_t(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  int64_t ticks = c.QuadPart;
  // Split to keep ticks * 1e9 from overflowing.
  return ticks / freq * 1000000000 + ticks % freq * 1000000000 / freq;
}

void sleepFor(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  // Sleep takes milliseconds; round up so that the wait is at least d.
  int64_t start = monotonicNanos();
  int64_t end = start + d.count();
  for (int64_t left = d.count(); left > 0; left = end - monotonicNanos()) {
    Sleep(DWORD((left + 999999) / 1000000));
  }
}

}  // namespace kiv::platform
