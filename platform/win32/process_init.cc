// Windows backend of platform/process_init.h.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace

void initProcess(int& argc, char**& argv) {
  // In text mode the C runtime would write "\n" as "\r\n" and change line ends on reading too.
  for (FILE* f : {stdin, stdout, stderr}) _setmode(_fileno(f), _O_BINARY);

  if (GetConsoleWindow() != nullptr) {
    gSavedInputCP = GetConsoleCP();
    gSavedOutputCP = GetConsoleOutputCP();
    SetConsoleCP(CP_UTF8);
    SetConsoleOutputCP(CP_UTF8);
    std::atexit(restoreCodePages);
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
  // Taken only once args is complete, because a push_back that moves the strings could leave these
  // pointers dangling.
  for (auto& a : args) ptrs.push_back(a.data());
  // C promises that argv[argc] is null.
  ptrs.push_back(nullptr);
  argc = n;
  argv = ptrs.data();
}

}  // namespace kiv::platform
