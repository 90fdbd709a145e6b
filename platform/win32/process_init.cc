// Windows backend of platform/process_init.h.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/print.h"
#include "base/utf16.h"
#include "platform/process_init.h"
#include "platform/win32/win.h"

namespace kiv::platform {
namespace {

// Zero means that nothing was saved, and restoreCodePages then leaves that code page alone.
UINT gSavedInputCP = 0;
UINT gSavedOutputCP = 0;

// The code pages belong to the console, which other programs go on using after this process ends.
void restoreCodePages() {
  if (gSavedOutputCP) SetConsoleOutputCP(gSavedOutputCP);
  if (gSavedInputCP) SetConsoleCP(gSavedInputCP);
}

// The UTF-8 arguments live as long as the process.
std::vector<std::string>& argStore() {
  static std::vector<std::string> args;
  return args;
}
std::vector<char*>& argvStore() {
  static std::vector<char*> argv;
  return argv;
}

// A standard stream that is a console is written with WriteConsoleW: the
// console then shows every character, whatever its code page and whatever
// the C runtime makes of UTF-8 bytes (WriteFile to a console passes them
// through the output code page, which some consoles, Wine's among them,
// don't honour for UTF-8). Pipes and files get the bytes as they are.
struct consoleStream {
  HANDLE handle = nullptr;
  utf16Stream text;
};
consoleStream gConsoleOut, gConsoleErr;

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR &&
         GetConsoleMode(h, &mode);
}

void writeConsole(consoleStream& c, std::FILE* stream, std::string_view text) {
  // Whatever the C runtime still holds for the stream goes first.
  std::fflush(stream);
  std::u16string wide = c.text.convert(text);
  const wchar_t* p = reinterpret_cast<const wchar_t*>(wide.data());
  size_t left = wide.size();
  while (left > 0) {
    // Pieces that never end between the two halves of a surrogate pair.
    DWORD piece = DWORD(std::min<size_t>(left, 8192));
    if (piece < left && p[piece - 1] >= 0xd800 && p[piece - 1] <= 0xdbff) --piece;
    DWORD written = 0;
    if (!WriteConsoleW(c.handle, p, piece, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

void writeConsoleOut(std::FILE* stream, std::string_view text) { writeConsole(gConsoleOut, stream, text); }
void writeConsoleErr(std::FILE* stream, std::string_view text) { writeConsole(gConsoleErr, stream, text); }

}  // namespace

void initProcess(int& argc, char**& argv) {
  for (FILE* f : {stdin, stdout, stderr}) _setmode(_fileno(f), _O_BINARY);

  if (GetConsoleWindow() != nullptr) {
    gSavedInputCP = GetConsoleCP();
    gSavedOutputCP = GetConsoleOutputCP();
    SetConsoleCP(CP_UTF8);
    SetConsoleOutputCP(CP_UTF8);
    std::atexit(restoreCodePages);
  }
  if (HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE); isConsole(h)) {
    gConsoleOut.handle = h;
    setStreamWriter(stdout, writeConsoleOut);
  }
  if (HANDLE h = GetStdHandle(STD_ERROR_HANDLE); isConsole(h)) {
    gConsoleErr.handle = h;
    setStreamWriter(stderr, writeConsoleErr);
  }

  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wargv) return;  // keep the C runtime's arguments
  auto& args = argStore();
  auto& ptrs = argvStore();
  args.clear();
  for (int i = 0; i < n; i++) args.push_back(win::toUTF8(wargv[i]));
  LocalFree(wargv);
  ptrs.clear();
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  argc = n;
  argv = ptrs.data();
}

}  // namespace kiv::platform
