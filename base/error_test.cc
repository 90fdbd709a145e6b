/*
 * Checks that identity and record type can be found again through several layers of wrapping, that
 * %v copies only the text of an error, and that the macros hand a failed Result on to the caller.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kiv {
namespace {

const Error errFixed = newError("fixed failure");

struct recordErr : ErrorInfo {
  int status = 0;
  std::string message() const override { return "record " + std::to_string(status); }
};

TEST(Error, NullIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(is(e, Error()));
}

TEST(Error, IdentityAndTypeSurviveSeveralWraps) {
  recordErr rec;
  rec.status = 426;
  Error inner = makeError(rec);
  Error a = errorf("download: %w", inner);
  Error b = errorf("pull %s: %w", "mygame", a);
  Error c = errorf("session: %w", b);
  EXPECT_EQ(c.message(), "session: pull mygame: download: record 426");
  const recordErr* r = as<recordErr>(c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 426);

  Error f = errorf("lock %s: %w", "/x", errFixed);
  Error g = errorf("outer: %w", f);
  EXPECT_TRUE(is(g, errFixed));
  EXPECT_FALSE(is(g, newError("fixed failure")));  // same text, other identity
  // errFixed is plain text with no cause, so the walk reaches its end without meeting a record.
  EXPECT_EQ(as<recordErr>(g), nullptr);
}

TEST(Error, PercentVDoesNotWrap) {
  Error f = errorf("context: %v", errFixed);
  EXPECT_EQ(f.message(), "context: fixed failure");
  EXPECT_FALSE(is(f, errFixed));
}

Result<int> half(int v) {
  if (v % 2) return fail(errorf("odd value %d", v));
  return v / 2;
}

// For 8 the calls give 4 and then 2; for 6 the first gives 3 and the second fails, so the macro
// returns that error before out is assigned.
Error quarter(int v, int& out) {
  KIV_ASSIGN(int h, half(v));
  KIV_ASSIGN(out, half(h));
  return {};
}

TEST(Error, ResultMacros) {
  int out = 0;
  EXPECT_FALSE(quarter(8, out));
  EXPECT_EQ(out, 2);
  EXPECT_EQ(quarter(6, out).message(), "odd value 3");
}

}  // namespace
}  // namespace kiv
