/*
 * Checks that chosen times survive parsing and formatting unchanged, and that incomplete,
 * impossible or overlong texts are refused.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(Time, RoundTrips) {
  // Each text is already in the formatter's own shape, such as .5 without trailing zeros; .50
  // would come back different.
  const char* cases[] = {
      "0001-01-01T00:00:00Z",          "1970-01-01T00:00:00Z",      "2024-02-29T23:59:59.5Z",
      "2024-05-01T12:00:00.000000001Z", "1999-12-31T23:00:00-05:30", "2038-01-19T03:14:08+14:00",
  };
  for (const char* c : cases) {
    auto t = parseRFC3339(c);
    ASSERT_TRUE(t) << c;
    EXPECT_EQ(formatRFC3339Nano(*t), c);
  }
  EXPECT_TRUE(Time().isZero());
  EXPECT_EQ(formatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339(timeFromUnixNanos(1714564800123456789)), "2024-05-01T12:00:00Z");
  EXPECT_EQ(parseRFC3339("1970-01-01T01:00:00+01:00")->unix, 0);
}

TEST(Time, Rejects) {
  // 2023 is no leap year, and a decimal point needs a digit after it.
  const char* bad[] = {"", "2024-05-01", "2024-05-01T12:00:00", "2023-02-29T00:00:00Z",
                       "2024-13-01T00:00:00Z", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00Zjunk"};
  for (const char* b : bad) EXPECT_FALSE(parseRFC3339(b)) << b;
}

}  // namespace
}  // namespace kiv
