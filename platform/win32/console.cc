// Windows backend of platform/console.h: the console's own input mode,
// with echo and line editing switched off for one read.
#include <windows.h>

#include "base/format.h"
#include "platform/console.h"
#include "platform/win32/win.h"

namespace kiv::platform {
namespace {

// The mode to restore when Ctrl+C or Ctrl+Break ends the process during
// a read; only set while a read is in progress.
HANDLE gInput = nullptr;
DWORD gSavedMode = 0;
volatile LONG gRestoring = 0;

BOOL WINAPI restoreOnInterrupt(DWORD) {
  if (InterlockedCompareExchange(&gRestoring, 0, 0)) SetConsoleMode(gInput, gSavedMode);
  return FALSE;  // the default handler then ends the process
}

// Echo off for one read; restores the console's mode when destroyed.
class SecretMode {
 public:
  Error enter(HANDLE in, DWORD mode) {
    gInput = in;
    gSavedMode = mode;
    InterlockedExchange(&gRestoring, 1);
    SetConsoleCtrlHandler(restoreOnInterrupt, TRUE);
    active_ = true;
    // Processed input stays on so that Ctrl+C still interrupts.
    DWORD raw = (mode & ~DWORD(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) | ENABLE_PROCESSED_INPUT;
    if (!SetConsoleMode(in, raw)) return newError(win::errorText(GetLastError()));
    return {};
  }
  ~SecretMode() {
    if (!active_) return;
    SetConsoleMode(gInput, gSavedMode);
    InterlockedExchange(&gRestoring, 0);
    SetConsoleCtrlHandler(restoreOnInterrupt, FALSE);
  }

 private:
  bool active_ = false;
};

// Drops the last character typed (a surrogate pair counts as one).
void eraseLast(std::wstring& s) {
  if (s.empty()) return;
  wchar_t c = s.back();
  s.pop_back();
  if (c >= 0xDC00 && c < 0xE000 && !s.empty() && s.back() >= 0xD800 && s.back() < 0xDC00) {
    s.pop_back();
  }
}

}  // namespace

bool stdinIsConsole() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

Result<std::string> readSecretLine() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return fail(newError(win::errorText(GetLastError())));
  SecretMode secret;
  if (Error err = secret.enter(in, mode)) return fail(err);
  std::wstring line;
  for (;;) {
    wchar_t c;
    DWORD n = 0;
    if (!ReadConsoleW(in, &c, 1, &n, nullptr)) return fail(newError(win::errorText(GetLastError())));
    if (n == 0 || c == 0x1A) {  // end of input (Ctrl+Z)
      if (line.empty()) return fail(newError("EOF"));
      return win::toUTF8(line);
    }
    if (c == L'\r' || c == L'\n') return win::toUTF8(line);
    if (c == L'\b' || c == 0x7f) {
      eraseLast(line);
      continue;
    }
    line.push_back(c);
  }
}

}  // namespace kiv::platform
