/*
 * Converts between RFC 3339 text and UTC seconds with nanoseconds and an offset, using integer
 * calendar arithmetic alone. Formatting adds the offset, splits the sum into a day and a time of
 * day, and turns the day into a date. Parsing checks the fields first, then goes the other way and
 * subtracts the offset.
 */
#include "base/time.h"

#include <cstdio>

#include "base/format.h"

namespace kiv {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day comes last and January and February belong to
  // the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 0, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 days lie between 0000-03-01 and 1970-01-01, which therefore gives 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. The last day of an era, 146096, gives 145999 /
  // 365 = 399; undiminished it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// Rounds down where C++ division rounds toward zero: -1 / 86400 is 0, but the second before 1970
// belongs to day -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string format(const Time& t, bool nanos) {
  int64_t local = t.unix + t.offset;
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out = buf;
  if (nanos && t.nanos) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    // The fraction is not zero here, so stripping ends at a nonzero digit: .500000000 becomes .5.
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    int off = t.offset < 0 ? -t.offset : t.offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time timeFromUnixNanos(int64_t ns, int32_t offset) {
  Time t;
  t.unix = floorDiv(ns, 1000000000);
  // Stays within 0..999999999 for negative input too: -1 gives unix -1 and nanos 999999999.
  t.nanos = static_cast<int32_t>(ns - t.unix * 1000000000);
  t.offset = offset;
  return t;
}

std::string formatRFC3339Nano(const Time& t) { return format(t, true); }
std::string formatRFC3339(const Time& t) { return format(t, false); }

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(errorf("parsing time %q: not an RFC 3339 time", s)); };
  int y, mo, d, h, mi, se;
  // The size test must come before s[4] is read; 20 characters is the shortest form, ending in
  // "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes the table.
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || se > 59) {
    return bad();
  }
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    size_t start = ++i;
    int scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) nanos += (s[i] - '0') * scale, scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  Time t;
  // 01:00:00+01:00 on 1970-01-01 gives 3600 - 3600 = 0.
  t.unix = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se -
           offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

}  // namespace kiv
