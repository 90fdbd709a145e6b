/*
 * Queries standard error afresh on each call, so a resized window shows in the next width.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/terminal.h"

namespace kiv::platform {

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int stderrColumns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace kiv::platform
