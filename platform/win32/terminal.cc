/*
 * Asks the console about standard error: whether it is one, and how many columns its window shows,
 * 0 if that can't be told.
 */
#include <windows.h>

#include "platform/terminal.h"

namespace kiv::platform {

bool stderrIsTerminal() {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode) != 0;
}

int stderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  // Both edges are inclusive: 0 to 119 is 120 columns.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace kiv::platform
