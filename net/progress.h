// The progress line of a long transfer: percentage, bytes done, rate and
// time left, fitted to the terminal's width (fields drop off rather than
// the line wrapping, which would defeat the redraw in place),
// redrawn in place on one line of standard error while a person watches,
// and cleared when the transfer ends, so that the lines around it read as
// if it had never been there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kiv {

class progressLine {
 public:
  using Writer = std::function<void(std::string_view)>;
  using Clock = std::function<int64_t()>;  // monotonic nanoseconds
  using Columns = std::function<int()>;    // the terminal's width; 0: unknown

  // A line for a transfer of total bytes that writes with write (nothing at
  // all when write is empty), reads the time from clock and the width from
  // columns (none: no limit).
  progressLine(int64_t total, Writer write, Clock clock, Columns columns = nullptr);
  // Clears the line if finish() has not run.
  ~progressLine();
  progressLine(const progressLine&) = delete;
  progressLine& operator=(const progressLine&) = delete;

  // Records that done bytes are done so far; redraws when that changed, at
  // most every kRedrawNanos, and always when the total is reached.
  void update(int64_t done);
  // Clears the line (when one was drawn). Later calls do nothing.
  void finish();

  // The text of the line for done of total bytes after elapsed nanoseconds,
  // e.g. "  12%  12.0 MiB / 100.0 MiB  4.0 MiB/s  0:22 left", shorter than
  // columns (0: any length): the rate, the time left, the total and the
  // bytes done drop off in that order; the percentage stays while it fits.
  static std::string render(int64_t done, int64_t total, int64_t elapsedNanos, int columns = 0);

  static constexpr int64_t kRedrawNanos = 200'000'000;

 private:
  void draw(int64_t now);

  int64_t total_;
  Writer write_;
  Clock clock_;
  Columns columns_;
  int64_t start_;
  int64_t done_ = 0;
  int64_t lastDraw_ = 0;
  int64_t drawnDone_ = -1;
  size_t drawnWidth_ = 0;
  bool finished_ = false;
};

// A progress line on standard error when it is a terminal; otherwise one
// that prints nothing.
progressLine stderrProgress(int64_t total);

}  // namespace kiv
