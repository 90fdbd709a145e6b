#include <windows.h>

#include <string>

#include "platform/content_types.h"
#include "platform/win32/win.h"

namespace kiv::platform {

std::string systemContentType(std::string_view ext) {
  auto key = toWide(ext);
  if (!key) return {};
  wchar_t value[256];
  DWORD size = sizeof(value);
  LSTATUS st = ::RegGetValueW(HKEY_CLASSES_ROOT, key->c_str(), L"Content Type", RRF_RT_REG_SZ,
                              nullptr, value, &size);
  if (st != ERROR_SUCCESS) return {};
  return toUTF8(value);
}

}  // namespace kiv::platform
