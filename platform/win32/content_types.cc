// Windows backend of platform/content_types.h: the "Content Type" value of
// the extension's key under HKEY_CLASSES_ROOT.
#include <windows.h>

#include <string>

#include "platform/content_types.h"
#include "platform/win32/win.h"

namespace kiv::platform {

std::string systemContentType(std::string_view ext) {
  // Only a plain extension names a key of its own (no subkeys, no root).
  if (ext.size() < 2 || ext[0] != '.' || ext.find_first_of("\\/") != std::string_view::npos) return {};
  auto key = win::toWide(ext);
  if (!key) return {};
  wchar_t value[256];
  DWORD size = sizeof(value);
  LSTATUS st = ::RegGetValueW(HKEY_CLASSES_ROOT, key->c_str(), L"Content Type", RRF_RT_REG_SZ,
                              nullptr, value, &size);
  if (st != ERROR_SUCCESS) return {};
  return win::toUTF8(value);
}

}  // namespace kiv::platform
