#include "net/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMiB = 1 << 20;

TEST(ProgressLine, RenderShowsBytesRateAndTimeLeft) {
  struct Case {
    int64_t done, total, elapsed;
    const char* want;
  } cases[] = {
      {12 * kMiB, 100 * kMiB, 3 * kSecond, "  12.0 MiB / 100.0 MiB  4.0 MiB/s  0:22 left"},
      {0, 5 * kMiB, 0, "  0 B / 5.0 MiB  0 B/s  --:-- left"},
      {512, 2048, kSecond, "  512 B / 2.0 KiB  512 B/s  0:03 left"},
      {kMiB, 8192LL * kMiB, kSecond, "  1.0 MiB / 8.0 GiB  1.0 MiB/s  2:16:31 left"},
      {5 * kMiB, 5 * kMiB, 2 * kSecond, "  5.0 MiB / 5.0 MiB  2.5 MiB/s  0:00 left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progressLine::render(c.done, c.total, c.elapsed), c.want) << c.done;
  }
}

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
    EXPECT_TRUE(cap.writes[1].starts_with("\r  4.0 MiB / 4.0 MiB"));
    cap.now += 10 * progressLine::kRedrawNanos;
    p.update(4 * kMiB);  // reported again while the answer is awaited
    ASSERT_EQ(cap.writes.size(), 2u);
    p.finish();
    p.finish();
  }
  ASSERT_EQ(cap.writes.size(), 3u);  // the destructor adds nothing after finish
  size_t width = cap.writes[0].size() - 1;
  EXPECT_EQ(cap.writes[2], "\r" + std::string(width, ' ') + "\r");
  for (const auto& w : cap.writes) EXPECT_EQ(w.find('\n'), std::string::npos);
}

TEST(ProgressLine, ShorterLineBlanksTheRestOfTheLongerOne) {
  Capture cap;
  progressLine p = cap.make(8192LL * kMiB);
  cap.now = kSecond;
  p.update(kMiB);  // slow: hours left
  cap.now = 100 * kSecond;
  p.update(8001LL * kMiB);  // fast: seconds left
  ASSERT_EQ(cap.writes.size(), 2u);
  EXPECT_EQ(cap.writes[1].size(), cap.writes[0].size());
  EXPECT_TRUE(cap.writes[1].ends_with("left  ")) << cap.writes[1];
}

TEST(ProgressLine, SilentWithoutWriterOrWhenNothingWasDrawn) {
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
