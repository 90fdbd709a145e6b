// The Windows side of the delta commands' file access.
#include <windows.h>

#include <bit>
#include <cctype>
#include <thread>

#include "base/format.h"
#include "publish/file_io.h"

namespace kiv::fileio {
namespace {

// UTF-8 to UTF-16 in two passes, the first only measuring. The explicit length keeps a terminator
// out of n. An empty string returns early because the conversion call rejects a length of zero.
std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The one place a Windows error code becomes an error: "op path: text",
// the system's text in lower case without its final full stop.
Error osError(std::string_view op, const std::string& path, DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  if (buf) LocalFree(buf);
  // System messages usually end in a full stop and a line break: "Access is denied.\r\n" loses
  // three characters here and becomes "access is denied" below.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  // Also guarantees a first character for the lower-casing that follows.
  if (text.empty()) text = sprintf("error %d", static_cast<int64_t>(code));
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return newError(sprintf("%s %s: %s", op, path, text));
}

HANDLE toHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// Undoes mapFile: the view goes first, then the mapping object behind it. Cleared fields make a
// repeated call do nothing.
void MappedFile::close() {
  if (addr_) UnmapViewOfFile(addr_);
  if (mapping_) CloseHandle(toHandle(mapping_));
  addr_ = nullptr;
  len_ = 0;
  mapping_ = 0;
  copy_ = {};
}

Result<MappedFile> mapFile(const std::string& path) {
  std::wstring w = wide(path);
  // CreateFileW, as called below, reports a folder as access denied, so folders are recognised
  // beforehand to give a clearer message. A failed query is left for the open to report.
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return fail(newError(sprintf("read %s: is a directory", path)));
  }
  // The share flags let other programs keep reading, writing, renaming or deleting the file while
  // it is open here.
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(osError("open", path, GetLastError()));
  MappedFile m;
  LARGE_INTEGER size{};
  // An empty file can't be mapped, so it goes to the read loop like a pipe does. A mapping or view
  // that fails also ends up there, with h still open.
  if (GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size) && size.QuadPart > 0) {
    HANDLE map = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (map) {
      void* p = MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0);
      if (p) {
        m.addr_ = p;
        m.len_ = static_cast<size_t>(size.QuadPart);
        m.mapping_ = reinterpret_cast<intptr_t>(map);
        // The mapping keeps the file's data reachable without h. The mapping's own handle moves
        // into m, whose close() releases it.
        CloseHandle(h);
        return m;
      }
      CloseHandle(map);
    }
  }
  // Not mappable (a pipe, a device, an empty file): read to the end.
  uint8_t buf[1 << 16];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD e = GetLastError();
      // A pipe whose writer has closed its end reports a broken pipe; that is its normal end, and
      // what was read so far is the result.
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) break;
      CloseHandle(h);
      return fail(osError("read", path, e));
    }
    if (got == 0) break;
    m.copy_.insert(m.copy_.end(), buf, buf + got);
  }
  CloseHandle(h);
  return m;
}

namespace backend {

// The permission bits have no counterpart in this call and are ignored. The share flags let the
// file be renamed or deleted while open, but refuse other writers.
Result<intptr_t> createFile(const std::string& path, uint32_t, bool exclusive) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(osError("open", path, GetLastError()));
  return reinterpret_cast<intptr_t>(h);
}

Error writeAll(intptr_t h, const std::string& path, std::span<const uint8_t> data) {
  while (!data.empty()) {
    // WriteFile counts in 32 bits, so larger data is cut into pieces of at most 1 GiB: 2.5 GiB
    // takes pieces of 1, 1 and 0.5 GiB. The span advances by what was really written.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
    DWORD put = 0;
    if (!WriteFile(toHandle(h), data.data(), chunk, &put, nullptr)) return osError("write", path, GetLastError());
    data = data.subspan(put);
  }
  return {};
}

Result<int64_t> closeFile(intptr_t h, const std::string& path) {
  LARGE_INTEGER size{};
  // Needs the open handle, so it comes before CloseHandle.
  GetFileSizeEx(toHandle(h), &size);
  if (!CloseHandle(toHandle(h))) return fail(osError("close", path, GetLastError()));
  return static_cast<int64_t>(size.QuadPart);
}

Error renameFile(const std::string& from, const std::string& to) {
  // Without the replace flag the move would fail when the target exists, unlike rename on POSIX.
  if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return osError("rename", from + " " + to, GetLastError());
  }
  return {};
}

void removeFile(const std::string& path) { DeleteFileW(wide(path).c_str()); }

}  // namespace backend

Error writeFile(const std::string& path, std::span<const uint8_t> data, uint32_t perm) {
  KIV_ASSIGN(intptr_t h, backend::createFile(path, perm, false));
  Error err = backend::writeAll(h, path, data);
  // Runs after a failed write too, so the handle is released; the write error still takes
  // precedence over a close error.
  auto closed = backend::closeFile(h, path);
  if (err) return err;
  return closed ? Error() : closed.error();
}

int usableThreads() {
  DWORD_PTR process = 0, system = 0;
  // Each set bit is a processor the process may use, so a mask of binary 1111 gives 4. The mask
  // can be zero when the process spans several processor groups, and then the hardware count
  // decides, with 1 as the lowest answer.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
    return std::popcount(static_cast<uint64_t>(process));
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? static_cast<int>(hw) : 1;
}

}  // namespace kiv::fileio
