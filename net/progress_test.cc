/*
 * Checks the text of the line through the static render(), and its timing, blanking and clearing
 * through a progressLine wired to Capture. Capture supplies the clock and the writer: a test sets
 * cap.now, calls update() and looks at cap.writes, so nothing sleeps and no terminal is needed. It
 * gives no width callback, so lines drawn through it have no length limit; widths are tested on
 * render() alone.
 */
#include "net/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMiB = 1 << 20;

// Time left is the remaining bytes over the average rate since the start: 1 MiB done in 1 s leaves
// 8191 MiB, so 8191 s, written 2:16:31. With no time elapsed the rate counts as 0 and the time
// left is unknown; a total of 0 counts as 100% instead of being divided by.
TEST(ProgressLine, RenderShowsBytesRateAndTimeLeft) {
  struct Case {
    int64_t done, total, elapsed;
    const char* want;
  } cases[] = {
      {12 * kMiB, 100 * kMiB, 3 * kSecond, "  12%  12.0 MiB / 100.0 MiB  4.0 MiB/s  0:22 left"},
      {0, 5 * kMiB, 0, "  0%  0 B / 5.0 MiB  0 B/s  --:-- left"},
      {512, 2048, kSecond, "  25%  512 B / 2.0 KiB  512 B/s  0:03 left"},
      {kMiB, 8192LL * kMiB, kSecond, "  0%  1.0 MiB / 8.0 GiB  1.0 MiB/s  2:16:31 left"},
      {5 * kMiB, 5 * kMiB, 2 * kSecond, "  100%  5.0 MiB / 5.0 MiB  2.5 MiB/s  0:00 left"},
      {0, 0, 0, "  100%  0 B / 0 B  0 B/s  --:-- left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progressLine::render(c.done, c.total, c.elapsed), c.want) << c.done;
  }
}

// The line never reaches the terminal's last column, so it never wraps; it
// drops fields from the right instead.
TEST(ProgressLine, FitsTheTerminal) {
  // With the rate the line has 48 characters and needs 49 columns. Without it there are 35, which
  // fit in 40; with 13:00:00 left there are 39, the longest that still fits there.
  struct Case {
    int columns;
    int64_t done, total, elapsed;
    const char* want;
  } cases[] = {
      {120, 1536 * kMiB, 8192LL * kMiB, 3 * kSecond,
       "  18%  1.5 GiB / 8.0 GiB  512.0 MiB/s  0:13 left"},
      {40, 1536 * kMiB, 8192LL * kMiB, 3 * kSecond, "  18%  1.5 GiB / 8.0 GiB  0:13 left"},
      {40, 1536 * kMiB, 8192LL * kMiB, 3 * 3600 * kSecond, "  18%  1.5 GiB / 8.0 GiB  13:00:00 left"},
      {30, 1536 * kMiB, 8192LL * kMiB, 3 * kSecond, "  18%  1.5 GiB / 8.0 GiB"},
      {20, 1536 * kMiB, 8192LL * kMiB, 3 * kSecond, "  18%  1.5 GiB"},
      {8, 1536 * kMiB, 8192LL * kMiB, 3 * kSecond, "  18%"},
      {5, 1536 * kMiB, 8192LL * kMiB, 3 * kSecond, "18%"},
      {3, 1536 * kMiB, 8192LL * kMiB, 3 * kSecond, ""},
  };
  for (const auto& c : cases) {
    std::string line = progressLine::render(c.done, c.total, c.elapsed, c.columns);
    EXPECT_EQ(line, c.want) << c.columns;
    EXPECT_LT(int(line.size()), std::max(c.columns, 1)) << c.columns;
  }
  // Every width from 1 to 120 over a whole transfer.
  for (int columns = 1; columns <= 120; columns++) {
    for (int64_t done : {int64_t(0), 3 * kMiB, 100 * kMiB}) {
      EXPECT_LT(int(progressLine::render(done, 100 * kMiB, kSecond, columns).size()), columns);
    }
  }
}

// The callbacks point at this object, so it must outlive the progressLine it makes, whose
// destructor may still write.
struct Capture {
  std::vector<std::string> writes;
  int64_t now = 0;
  progressLine make(int64_t total) {
    return progressLine(
        total, [this](std::string_view s) { writes.emplace_back(s); }, [this] { return now; });
  }
};

TEST(ProgressLine, RedrawsInPlaceAtMostEveryTickAndClearsAtTheEnd) {
  Capture cap;
  {
    progressLine p = cap.make(4 * kMiB);
    p.update(kMiB);  // no time has passed: no redraw yet
    EXPECT_TRUE(cap.writes.empty());
    cap.now = kSecond;
    p.update(2 * kMiB);
    cap.now += progressLine::kRedrawNanos / 2;
    p.update(3 * kMiB);  // too soon after the last redraw
    ASSERT_EQ(cap.writes.size(), 1u);
    EXPECT_EQ(cap.writes[0], "\r" + progressLine::render(2 * kMiB, 4 * kMiB, kSecond));
    p.update(4 * kMiB);  // the total is always drawn
    ASSERT_EQ(cap.writes.size(), 2u);
    EXPECT_TRUE(cap.writes[1].starts_with("\r  100%  4.0 MiB / 4.0 MiB"));
    cap.now += 10 * progressLine::kRedrawNanos;
    p.update(4 * kMiB);  // reported again while the answer is awaited
    ASSERT_EQ(cap.writes.size(), 2u);
    p.finish();
    p.finish();
  }
  ASSERT_EQ(cap.writes.size(), 3u);  // the destructor adds nothing after finish
  // One less for the carriage return, which takes up no column.
  size_t width = std::max(cap.writes[0].size(), cap.writes[1].size()) - 1;
  EXPECT_EQ(cap.writes[2], "\r" + std::string(width, ' ') + "\r");
  for (const auto& w : cap.writes) EXPECT_EQ(w.find('\n'), std::string::npos);
}

TEST(ProgressLine, ShorterLineBlanksTheRestOfTheLongerOne) {
  Capture cap;
  progressLine p = cap.make(8192LL * kMiB);
  cap.now = 1000 * kSecond;
  // 82 MiB in 1000 s leaves 27:28:22, a line of 51 characters; the next has 46, hence its five
  // blanks.
  p.update(82 * kMiB);  // slow: hours left
  cap.now = 1100 * kSecond;
  p.update(8001LL * kMiB);  // fast: seconds left
  ASSERT_EQ(cap.writes.size(), 2u);
  EXPECT_EQ(cap.writes[1].size(), cap.writes[0].size());
  EXPECT_TRUE(cap.writes[1].ends_with("0:26 left     ")) << cap.writes[1];
}

TEST(ProgressLine, SilentWithoutWriterOrWhenNothingWasDrawn) {
  // Without a writer, update() returns before it would call the missing clock.
  progressLine quiet(100, nullptr, nullptr);
  quiet.update(100);
  quiet.finish();

  Capture cap;
  {
    progressLine p = cap.make(100);
    p.update(10);
  }
  EXPECT_TRUE(cap.writes.empty());
}

}  // namespace
}  // namespace kiv
