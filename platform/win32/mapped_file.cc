// Windows backend of platform/mapped_file.h: a read-only file mapping,
// ReadFile for what can't be mapped. The path reaches CreateFileW in
// extended-length form (win::sysPath), so long paths work.
#include <windows.h>

#include <memory>
#include <vector>

#include "platform/fs.h"
#include "platform/mapped_file.h"
#include "platform/win32/win.h"

namespace kiv::platform {

struct MappedFile::State {
  win::Handle file;
  bool dir = false;       // a folder: opened by name only, map() refuses it
  win::Handle mapping;    // the file mapping object, when there is one
  void* view = nullptr;   // its view
  std::vector<uint8_t> buf;  // the bytes read, when there is no mapping
};

Result<MappedFile> MappedFile::open(std::string_view path) {
  KIV_ASSIGN(std::wstring p, win::sysPath("open", path));
  auto s = std::make_unique<State>();
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    // CreateFileW refuses a folder with "access is denied"; POSIX opens it
    // and fails on reading, which is the message both hosts give.
    s->dir = true;
  } else {
    // Others may read, write and delete meanwhile, as on POSIX. The
    // sequential-scan hint asks the cache manager for read-ahead.
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(win::lastPathErr("open", path));
    s->file = win::Handle(h);
  }
  MappedFile m;
  m.state_ = s.release();
  m.path_ = std::string(path);
  return m;
}

Error MappedFile::map() {
  State& s = *state_;
  if (s.dir) {
    return makeError(pathError("read", path_, "", ErrKind::other, ERROR_DIRECTORY, "is a directory"));
  }
  LARGE_INTEGER size{};
  if (GetFileType(s.file.get()) == FILE_TYPE_DISK && GetFileSizeEx(s.file.get(), &size) && size.QuadPart > 0) {
    HANDLE map = CreateFileMappingW(s.file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (map) {
      win::Handle mapping(map);
      if (void* view = MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0)) {
        s.mapping = std::move(mapping);
        s.view = view;
        s.file.reset();
        data_ = static_cast<const uint8_t*>(view);
        size_ = size_t(size.QuadPart);
        return {};
      }
    }
  }
  // Not mappable (a pipe, a device, an empty file): read it to its end.
  uint8_t chunk[1 << 16];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(s.file.get(), chunk, sizeof chunk, &got, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
      s.file.reset();
      s.buf = {};
      return win::pathErr("read", path_, code);
    }
    if (got == 0) break;
    s.buf.insert(s.buf.end(), chunk, chunk + got);
  }
  s.file.reset();
  data_ = s.buf.data();
  size_ = s.buf.size();
  return {};
}

void MappedFile::close() {
  if (!state_) return;
  if (state_->view) UnmapViewOfFile(state_->view);
  delete state_;  // closes the mapping and the file
  state_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace kiv::platform
