/*
 * Carries text, error codes and paths between the UTF-8 of the program and the UTF-16 of the wide
 * Windows calls. A path is widened, made absolute and given its extended-length prefix, in that
 * order, because the system no longer resolves a path once it carries the prefix. A failure code
 * is turned into a kind for callers to branch on and a text for people to read, and pathErr takes
 * both from the same code.
 */
#include "platform/win32/win.h"

#include <cwchar>

#include "base/format.h"

namespace kiv::platform::win {

// Decodes one character at a time and moves on by the length decodeRune reports. An empty string
// gives an empty wide string; nullopt is kept for text holding a NUL.
std::optional<std::wstring> toWide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t r = decodeRune(s, i, len);
    i += len;
    if (r == 0) return std::nullopt;
    // Characters above U+FFFF need two units. U+1F600 leaves 0xF600: its upper bits 0x3D give
    // 0xD83D, its lower ten bits 0x200 give 0xDE00.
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
    // A high half counts as a pair only if a low half follows, and the length test keeps w[i + 1]
    // inside the text. 0xD83D 0xDE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size() && char16_t(w[i + 1]) >= 0xDC00 &&
        char16_t(w[i + 1]) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char16_t(w[i + 1]) - 0xDC00);
      // Skips the low half, which would otherwise come round again as an unpaired surrogate and
      // add a U+FFFD.
      i++;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    appendRune(out, c);
  }
  return out;
}

namespace {

// The system's English texts of the codes that a user meets, kept here so
// that messages read the same whatever the display language of Windows
// (and under Wine, whose texts differ).
const char* knownText(DWORD code) {
  // These texts are returned without the trimming and lowercasing that errorText gives the
  // system's messages, so a new entry must already be in that form.
  switch (code) {
    case ERROR_INVALID_FUNCTION: return "incorrect function";
    case ERROR_FILE_NOT_FOUND: return "the system cannot find the file specified";
    case ERROR_PATH_NOT_FOUND: return "the system cannot find the path specified";
    case ERROR_ACCESS_DENIED: return "access is denied";
    case ERROR_INVALID_HANDLE: return "the handle is invalid";
    case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory resources are available to process this command";
    case ERROR_WRITE_PROTECT: return "the media is write protected";
    case ERROR_NOT_READY: return "the device is not ready";
    case ERROR_NOT_SAME_DEVICE: return "the system cannot move the file to a different disk drive";
    case ERROR_SHARING_VIOLATION:
      return "the process cannot access the file because it is being used by another process";
    case ERROR_LOCK_VIOLATION:
      return "the process cannot access the file because another process has locked a portion of the file";
    case ERROR_HANDLE_EOF: return "reached the end of the file";
    case ERROR_NOT_SUPPORTED: return "the request is not supported";
    case ERROR_BAD_NETPATH: return "the network path was not found";
    case ERROR_BAD_NET_NAME: return "the network name cannot be found";
    case ERROR_FILE_EXISTS: return "the file exists";
    case ERROR_INVALID_PARAMETER: return "the parameter is incorrect";
    case ERROR_BROKEN_PIPE: return "the pipe has been ended";
    case ERROR_DISK_FULL: return "there is not enough space on the disk";
    case ERROR_INVALID_NAME: return "the filename, directory name, or volume label syntax is incorrect";
    case ERROR_DIR_NOT_EMPTY: return "the directory is not empty";
    case ERROR_BAD_PATHNAME: return "the specified path is invalid";
    case ERROR_ALREADY_EXISTS: return "cannot create a file when that file already exists";
    case ERROR_FILENAME_EXCED_RANGE: return "the filename or extension is too long";
    case ERROR_DIRECTORY: return "the directory name is invalid";
    case ERROR_PRIVILEGE_NOT_HELD: return "a required privilege is not held by the client";
    case ERROR_CANT_ACCESS_FILE: return "the file cannot be accessed by the system";
    case ERROR_ENVVAR_NOT_FOUND: return "the system could not find the environment option that was entered";
    default: return nullptr;
  }
}

}  // namespace

std::string errorText(DWORD code) {
  if (const char* t = knownText(code)) return t;
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the call stores a pointer to memory it allocates, hence the cast of &buf
  // and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no
  // arguments are passed for them.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // The US English text may not be installed; language 0 lets the system pick one that is.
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
  // Reached when no message was found or trimming left nothing; it also guards text[0] below.
  if (text.empty()) return sprintf("winapi error #%d", int(code));
  text[0] = asciiLower(text[0]);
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
    // POSIX likewise allows EEXIST for removing a directory that isn't empty.
    case ERROR_DIR_NOT_EMPTY: return ErrKind::exist;
    case ERROR_NOT_SAME_DEVICE: return ErrKind::notSameDevice;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD: return ErrKind::permission;
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_VIOLATION: return ErrKind::busy;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED: return ErrKind::notSupported;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ErrKind::noSpace;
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

// The prefixed forms are tested first: "\\?\C:\x" would also match the server test below and
// become "\\?\UNC\?\C:\x". Nothing is normalised here, so "C:/x" and "C:x" come back unchanged.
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
    // Returns the length without the terminator if the result fits, else the size needed with it.
    // A 300-character result first gives 301, then 300 in the enlarged buffer. It loops because
    // another thread may change the current folder between two calls.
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
  // "C:\dir\" leaves here as "\\?\C:\dir", while "C:\" keeps its separator as "\\?\C:\".
  return extendedLength(full);
}

}  // namespace kiv::platform::win
