#include "platform/win32/win.h"

#include <cwchar>

#include "base/format.h"

namespace kiv::platform::win {

std::optional<std::wstring> toWide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t r = decodeRune(s, i, len);
    i += len;
    if (r == 0) return std::nullopt;
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(wchar_t(0xD800 + (r >> 10)));
      out.push_back(wchar_t(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(wchar_t(r));
    }
  }
  return out;
}

std::string toUTF8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); i++) {
    char32_t c = char16_t(w[i]);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size() && char16_t(w[i + 1]) >= 0xDC00 &&
        char16_t(w[i + 1]) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char16_t(w[i + 1]) - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    appendRune(out, c);
  }
  return out;
}

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string text;
  if (n > 0 && buf) text = toUTF8(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return sprintf("winapi error #%d", int(code));
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

ErrKind kindOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    // A file where a folder of the path should be, seen by the folder
    // listing; POSIX says ENOTDIR, which counts as "not there" as well.
    case ERROR_DIRECTORY: return ErrKind::notExist;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY: return ErrKind::exist;
    case ERROR_NOT_SAME_DEVICE: return ErrKind::notSameDevice;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD: return ErrKind::permission;
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_VIOLATION: return ErrKind::busy;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED: return ErrKind::notSupported;
    default: return ErrKind::other;
  }
}

Error pathErr(std::string_view op, std::string_view path, std::string_view path2, DWORD code) {
  return makeError(pathError(std::string(op), std::string(path), std::string(path2), kindOf(code),
                             int(code), errorText(code)));
}

Error lastError(std::string_view what) {
  return newError(std::string(what) + ": " + errorText(GetLastError()));
}

std::wstring extendedLength(std::wstring_view p) {
  auto letter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
  if (p.size() >= 4 && p.substr(0, 4) == L"\\\\?\\") return std::wstring(p);
  if (p.size() >= 4 && p.substr(0, 4) == L"\\\\.\\") return std::wstring(p);
  if (p.size() >= 3 && p[1] == L':' && p[2] == L'\\' && letter(p[0])) {
    return L"\\\\?\\" + std::wstring(p);
  }
  if (p.size() >= 3 && p[0] == L'\\' && p[1] == L'\\' && p[2] != L'\\') {
    return L"\\\\?\\UNC\\" + std::wstring(p.substr(2));
  }
  return std::wstring(p);
}

Result<std::wstring> sysPath(std::string_view op, std::string_view path) {
  if (path.empty()) return fail(pathErr(op, path, ERROR_PATH_NOT_FOUND));
  std::optional<std::wstring> w = toWide(path);
  if (!w) return fail(pathErr(op, path, ERROR_INVALID_NAME));
  if (w->size() >= 4 && (w->starts_with(L"\\\\?\\") || w->starts_with(L"\\\\.\\"))) return *w;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(w->c_str(), DWORD(full.size()), full.data(), nullptr);
    if (n == 0) return fail(lastPathErr(op, path));
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  // A trailing separator (kept by GetFullPathNameW) means nothing to the
  // file calls except on a volume root such as C:\.
  if (full.size() > 3 && full.back() == L'\\' && full[full.size() - 2] != L':') full.pop_back();
  return extendedLength(full);
}

// One argument quoted so that CommandLineToArgvW and the C runtime give it
// back unchanged: quotes when it is empty or holds a blank, tab or quote;
// backslashes doubled only before a quote (and before the closing quote).
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace kiv::platform::win
