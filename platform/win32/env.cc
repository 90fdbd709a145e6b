// Windows backend of platform/env.h. The process environment is read and
// written through the wide calls: the C runtime's narrow copy is in the
// ANSI code page and does not see changes made with SetEnvironmentVariableW.
#include <windows.h>

#include "base/format.h"
#include "platform/env.h"
#include "platform/win32/win.h"

namespace kiv::platform {

std::optional<std::string> lookupEnv(std::string_view name) {
  std::optional<std::wstring> wname = win::toWide(name);
  if (!wname || wname->empty() || wname->find(L'=') != std::wstring::npos) return std::nullopt;
  std::wstring buf(256, L'\0');
  for (;;) {
    // An empty value also returns 0: only ERROR_ENVVAR_NOT_FOUND means
    // unset.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname->c_str(), buf.data(), DWORD(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win::toUTF8(buf);
    }
    buf.resize(n);
  }
}

std::string getEnv(std::string_view name) { return lookupEnv(name).value_or(""); }

Error setEnv(std::string_view name, std::string_view value) {
  std::optional<std::wstring> wname = win::toWide(name);
  std::optional<std::wstring> wvalue = win::toWide(value);
  if (!wname || !wvalue || wname->empty() || wname->find(L'=') != std::wstring::npos) {
    return errorf("setenv %s: invalid argument", name);
  }
  if (!SetEnvironmentVariableW(wname->c_str(), wvalue->c_str())) {
    return errorf("setenv %s: %s", name, win::errorText(GetLastError()));
  }
  return {};
}

Error unsetEnv(std::string_view name) {
  std::optional<std::wstring> wname = win::toWide(name);
  if (!wname || wname->empty() || wname->find(L'=') != std::wstring::npos) {
    return errorf("unsetenv %s: invalid argument", name);
  }
  if (!SetEnvironmentVariableW(wname->c_str(), nullptr) &&
      GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return errorf("unsetenv %s: %s", name, win::errorText(GetLastError()));
  }
  return {};
}

}  // namespace kiv::platform
