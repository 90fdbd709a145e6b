// Helpers shared by the Windows backend files: text at the UTF-8 / UTF-16
// boundary, the conversion of Windows error codes, and the path form that
// every file call receives. Included only by platform/win32/*.cc.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace kiv::platform::win {

// UTF-8 to UTF-16. An invalid byte sequence becomes one U+FFFD; a NUL
// inside s gives nullopt, since every wide call would cut the text there
// and act on another name.
std::optional<std::wstring> toWide(std::string_view s);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUTF8(std::wstring_view w);

// The system's message for a Windows error code, in lower case without the
// final full stop ("the system cannot find the file specified").
std::string errorText(DWORD code);
// The recognisable kind of a Windows error code.
ErrKind kindOf(DWORD code);

// The one place where a Windows error code becomes an error of this
// program: a pathError with the operation, the path(s) as the caller gave
// them, the kind and the code.
Error pathErr(std::string_view op, std::string_view path, std::string_view path2, DWORD code);
inline Error pathErr(std::string_view op, std::string_view path, DWORD code) {
  return pathErr(op, path, {}, code);
}
// The same for a failed call that set the thread's last error.
inline Error lastPathErr(std::string_view op, std::string_view path, std::string_view path2 = {}) {
  return pathErr(op, path, path2, GetLastError());
}

// A non-path error from a failed call: "what: text".
Error lastError(std::string_view what);

// p in extended-length form, on UTF-16 text: "\\?\" and "\\.\" paths
// unchanged, "X:\..." prefixed with "\\?\", "\\server\share..." turned into
// "\\?\UNC\server\share...", anything else unchanged.
std::wstring extendedLength(std::wstring_view p);

// The form in which the file calls receive path: UTF-16, made absolute
// and normalised by the system (GetFullPathNameW: "/" to "\", "." and ".."
// resolved, trailing dots and blanks of a name dropped, as any Win32 call
// would do), then extended-length so that no 260-character limit applies.
// Paths already in "\\?\" or "\\.\" form are taken as they are. Errors: a
// pathError with op (a NUL in the path, an empty path: not found).
Result<std::wstring> sysPath(std::string_view op, std::string_view path);

// An open handle closed on every way out.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace kiv::platform::win
