// Points in time with the UTC offset they were given in, and their RFC 3339
// text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z; the default is the zero time,
  // 0001-01-01T00:00:00Z.
  int64_t unix = kZeroUnix;
  int32_t nanos = 0;   // 0..999999999
  int32_t offset = 0;  // seconds east of UTC that the text form shows

  static constexpr int64_t kZeroUnix = -62135596800;
  bool isZero() const { return unix == kZeroUnix && nanos == 0; }
  int64_t unixNanos() const { return unix * 1000000000 + nanos; }
  friend bool operator==(const Time&, const Time&) = default;
};

Time timeFromUnixNanos(int64_t ns, int32_t offset = 0);

// "2006-01-02T15:04:05.999999999Z07:00": fractional digits only as needed,
// "Z" for a zero offset.
std::string formatRFC3339Nano(const Time& t);
// Seconds only, no fraction.
std::string formatRFC3339(const Time& t);

// Accepts RFC 3339 with an optional fraction of up to 9 digits and "Z" or a
// "+hh:mm" / "-hh:mm" offset.
Result<Time> parseRFC3339(std::string_view s);

}  // namespace kiv
