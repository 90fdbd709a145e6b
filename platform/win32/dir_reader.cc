// Windows backend of platform::DirReader: FindFirstFileExW and
// FindNextFileW on the extended-length form of the folder's path.
#include <windows.h>

#include <utility>

#include "platform/fs.h"
#include "platform/win32/win.h"

namespace kiv::platform {
namespace {

// The entry's own kind, links not followed: any reparse point (symbolic
// link, junction, ...) is a link here, as lstat reports it.
FileType entryType(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return FileType::symlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileType::directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return FileType::other;
  return FileType::regular;
}

}  // namespace

// FindFirstFileExW already returns the first entry with the handle, so the
// state holds one entry found but not yet handed out.
struct DirReader::State {
  HANDLE find = INVALID_HANDLE_VALUE;  // none for a folder without entries
  WIN32_FIND_DATAW pending;
  bool havePending = false;
};

Result<DirReader> DirReader::open(std::string_view path) {
  KIV_ASSIGN(std::wstring p, win::sysPath("open", path));
  std::wstring pattern = p + (p.ends_with(L'\\') ? L"*" : L"\\*");
  auto* st = new State;
  st->find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &st->pending, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (st->find == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    delete st;
    // No match at all: a folder without even "." (a volume root), or no
    // folder.
    if (code == ERROR_FILE_NOT_FOUND) {
      DWORD attrs = GetFileAttributesW(p.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        DirReader empty;
        empty.state_ = new State;
        empty.path_ = std::string(path);
        return empty;
      }
    }
    return fail(win::pathErr("open", path, code));
  }
  st->havePending = true;
  DirReader r;
  r.state_ = st;
  r.path_ = std::string(path);
  return r;
}

Result<std::vector<DirEntry>> DirReader::next(size_t n) {
  std::vector<DirEntry> out;
  if (!state_) return out;
  while (out.size() < n && state_->havePending) {
    std::wstring_view name = state_->pending.cFileName;
    if (name != L"." && name != L"..") {
      out.push_back(DirEntry{win::toUTF8(name), entryType(state_->pending.dwFileAttributes)});
    }
    if (!FindNextFileW(state_->find, &state_->pending)) {
      DWORD code = GetLastError();
      state_->havePending = false;
      if (code != ERROR_NO_MORE_FILES) return fail(win::pathErr("readdir", path_, code));
    }
  }
  return out;
}

void DirReader::close() {
  if (!state_) return;
  if (state_->find != INVALID_HANDLE_VALUE) FindClose(state_->find);
  delete std::exchange(state_, nullptr);
}

}  // namespace kiv::platform
