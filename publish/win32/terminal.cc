/*
 * Tells whether standard error is a console, relying on GetConsoleMode failing for files and
 * pipes.
 */
#include <windows.h>

#include "publish/terminal.h"

namespace kiv {

bool stderrIsTerminal() {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace kiv
