/*
 * Looks an extension up in the registry's classes, converting it to UTF-16 for the query and the
 * answer back to UTF-8; a failed query gives "".
 */
#include <windows.h>

#include <string>

#include "publish/system_content_type.h"

namespace kiv {
namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s) {
  // The length of -1 makes n include the terminator: "text/css" gives 9, an empty string 1 and a
  // failure 0.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(size_t(n - 1));
  return out;
}

}  // namespace

std::string systemContentType(std::string_view ext) {
  std::wstring key = widen(ext);
  wchar_t value[256];
  // Counted in bytes, not characters. A value too long for the buffer makes the query fail and so
  // counts as none.
  DWORD size = sizeof(value);
  LSTATUS st = ::RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Content Type", RRF_RT_REG_SZ,
                              nullptr, value, &size);
  if (st != ERROR_SUCCESS) return {};
  return narrow(value);
}

}  // namespace kiv
