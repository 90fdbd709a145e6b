#include "net/progress.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "base/format.h"
#include "base/print.h"
#include "platform/clock.h"
#include "platform/terminal.h"

namespace kiv {
namespace {

std::string humanBytes(double n) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t u = 0;
  while (n >= 1024 && u + 1 < std::size(units)) {
    n /= 1024;
    u++;
  }
  if (u == 0) return sprintf("%d B", int64_t(n));
  return sprintf("%.1f %s", n, units[u]);
}

std::string clockText(int64_t seconds) {
  if (seconds >= 3600) {
    return sprintf("%d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  return sprintf("%d:%02d", seconds / 60, seconds % 60);
}

}  // namespace

progressLine::progressLine(int64_t total, Writer write, Clock clock, Columns columns)
    : total_(total), write_(std::move(write)), clock_(std::move(clock)), columns_(std::move(columns)) {
  start_ = clock_ ? clock_() : 0;
  lastDraw_ = start_;
}

progressLine::~progressLine() { finish(); }

std::string progressLine::render(int64_t done, int64_t total, int64_t elapsedNanos, int columns) {
  double seconds = double(elapsedNanos) / 1e9;
  double rate = seconds > 0 ? double(done) / seconds : 0;
  std::string left = "--:--";
  if (rate > 0 && total >= done) left = clockText(int64_t(double(total - done) / rate + 0.5));
  int64_t percent = total > 0 ? std::min<int64_t>(100, done * 100 / total) : 100;
  std::string pct = sprintf("%d%%", percent);
  std::string doneText = humanBytes(double(done)), totalText = humanBytes(double(total));
  std::string rateText = humanBytes(rate) + "/s";
  // From the whole line to the percentage alone. A line as wide as the
  // terminal wraps on some of them, so the last column stays free.
  const std::string candidates[] = {
      sprintf("  %s  %s / %s  %s  %s left", pct, doneText, totalText, rateText, left),
      sprintf("  %s  %s / %s  %s left", pct, doneText, totalText, left),
      sprintf("  %s  %s / %s", pct, doneText, totalText),
      sprintf("  %s  %s", pct, doneText),
      "  " + pct,
      pct,
  };
  if (columns <= 0) return candidates[0];
  for (const auto& c : candidates) {
    if (int(c.size()) < columns) return c;
  }
  return "";
}

void progressLine::update(int64_t done) {
  done_ = done;
  // Nothing new to show (the client reports again while it waits for the
  // answer).
  if (!write_ || finished_ || done_ == drawnDone_) return;
  int64_t now = clock_();
  if (now - lastDraw_ < kRedrawNanos && done_ < total_) return;
  draw(now);
}

void progressLine::draw(int64_t now) {
  lastDraw_ = now;
  drawnDone_ = done_;
  int columns = columns_ ? columns_() : 0;
  std::string line = render(done_, total_, now - start_, columns);
  size_t width = line.size();
  // Blanks over whatever the longer previous line left behind (no further
  // than the terminal, which may have become narrower); plain carriage
  // returns work on every console, escape sequences do not.
  size_t blankTo = columns > 0 ? std::min(drawnWidth_, size_t(columns - 1)) : drawnWidth_;
  if (width < blankTo) line.append(blankTo - width, ' ');
  write_("\r" + line);
  drawnWidth_ = std::max(drawnWidth_, width);
}

void progressLine::finish() {
  if (finished_) return;
  finished_ = true;
  if (!write_ || drawnWidth_ == 0) return;
  int columns = columns_ ? columns_() : 0;
  size_t blank = columns > 0 ? std::min(drawnWidth_, size_t(columns - 1)) : drawnWidth_;
  write_("\r" + std::string(blank, ' ') + "\r");
}

progressLine stderrProgress(int64_t total) {
  if (!platform::stderrIsTerminal()) return progressLine(total, nullptr, nullptr);
  return progressLine(
      total,
      [](std::string_view s) { printErr(s); },
      [] { return platform::monotonicNanos(); }, [] { return platform::stderrColumns(); });
}

}  // namespace kiv
