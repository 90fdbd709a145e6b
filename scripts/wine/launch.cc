// kiv-wine-launch.exe: starts a Windows program under Wine with user
// folder variables that the caller chose. Wine resets APPDATA,
// LOCALAPPDATA and USERPROFILE from its registry whenever a program is
// started from Linux, but not for a child of a Windows program; so the
// end-to-end tests start kiv.exe through this launcher:
//
//   KIV_WINE_PROGRAM=Z:\...\kiv.exe KIV_WINE_SET_APPDATA=Z:\tmp\x
//   KIV_WINE_UNSET=LOCALAPPDATA;USERPROFILE  wine64 kiv-wine-launch.exe ARGS...
//
// The arguments after the launcher's own name go to the program exactly
// as written; the launcher exits with the program's status.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

// The command line after its first argument, as the C runtime splits it.
const wchar_t* afterFirstArgument(const wchar_t* p) {
  bool quoted = false;
  for (; *p; p++) {
    if (*p == L'"') quoted = !quoted;
    else if (!quoted && (*p == L' ' || *p == L'\t')) break;
  }
  while (*p == L' ' || *p == L'\t') p++;
  return p;
}

}  // namespace

int main() {
  const wchar_t* names[] = {L"APPDATA", L"LOCALAPPDATA", L"USERPROFILE"};
  std::wstring unset = L";" + env(L"KIV_WINE_UNSET") + L";";
  for (const wchar_t* name : names) {
    std::wstring setVar = std::wstring(L"KIV_WINE_SET_") + name;
    if (unset.find(L";" + std::wstring(name) + L";") != std::wstring::npos) {
      SetEnvironmentVariableW(name, nullptr);
    } else if (DWORD n = GetEnvironmentVariableW(setVar.c_str(), nullptr, 0); n > 0) {
      SetEnvironmentVariableW(name, env(setVar.c_str()).c_str());
    }
    SetEnvironmentVariableW(setVar.c_str(), nullptr);
  }
  std::wstring program = env(L"KIV_WINE_PROGRAM");
  SetEnvironmentVariableW(L"KIV_WINE_PROGRAM", nullptr);
  SetEnvironmentVariableW(L"KIV_WINE_UNSET", nullptr);
  std::wstring cmd = L"\"" + program + L"\" " + afterFirstArgument(GetCommandLineW());

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &si, &pi)) {
    fwprintf(stderr, L"kiv-wine-launch: start %ls: error %lu\n", program.c_str(), GetLastError());
    return 127;
  }
  DWORD wait = WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  if (wait != WAIT_OBJECT_0 || !GetExitCodeProcess(pi.hProcess, &code)) {
    fwprintf(stderr, L"kiv-wine-launch: wait for %ls: error %lu\n", program.c_str(), GetLastError());
    return 126;
  }
  // A status that no exit() gives (an exception's code, such as a crash's)
  // would be cut to its low byte: name it whole.
  if (code > 255) fwprintf(stderr, L"kiv-wine-launch: %ls ended with status 0x%08lx\n", program.c_str(), code);
  return int(code);
}
