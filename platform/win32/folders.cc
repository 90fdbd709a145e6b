// Windows backend of platform/folders.h: the folders come from the user's
// environment variables, the known folders from the shell.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/format.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "platform/win32/win.h"

namespace kiv::platform {
namespace {

Result<std::string> fromEnv(const char* var, const char* missing) {
  std::string dir = getEnv(var);
  if (dir.empty()) return fail(newError(missing));
  return dir;
}

}  // namespace

Result<std::string> userConfigDir() { return fromEnv("APPDATA", "%AppData% is not defined"); }
Result<std::string> userCacheDir() {
  return fromEnv("LOCALAPPDATA", "%LocalAppData% is not defined");
}
Result<std::string> userStateDir() { return std::string(); }
Result<std::string> homeDir() { return fromEnv("USERPROFILE", "%userprofile% is not defined"); }

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(DWORD(std::size(buf)), buf);
  if (n == 0 || n >= std::size(buf)) return "C:\\Windows\\Temp";
  std::wstring dir(buf, n);
  // GetTempPathW ends the folder with a separator; the other folders here
  // have none.
  if (dir.size() > 3 && dir.back() == L'\\') dir.pop_back();
  return win::toUTF8(dir);
}

Result<std::string> knownFolder(KnownFolder which) {
  const KNOWNFOLDERID& id =
      which == KnownFolder::documents ? FOLDERID_Documents : FOLDERID_LocalAppData;
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  if (FAILED(hr)) {
    if (path) CoTaskMemFree(path);
    return fail(errorf("known folder %s: %s",
                       which == KnownFolder::documents ? "Documents" : "LocalAppData",
                       win::errorText(DWORD(hr))));
  }
  std::string out = win::toUTF8(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace kiv::platform
