// The parts of platform/fs.h that need no OS call, shared by both backends:
// the path error record, File's ownership of its handle, and readDir on top
// of the backend's DirReader.
#include <algorithm>
#include <iterator>
#include <utility>

#include "base/config.h"
#include "platform/fs.h"

namespace kiv::platform {

pathError::pathError(std::string op_, std::string path_, std::string path2_, ErrKind kind_,
                     int code_, std::string text_)
    : op(std::move(op_)), path(std::move(path_)), path2(std::move(path2_)), kind(kind_),
      code(code_), text(std::move(text_)) {}

std::string pathError::message() const {
  std::string m = op + " " + path;
  if (!path2.empty()) m += " " + path2;
  return m + ": " + text;
}

ErrKind errKind(const Error& err) {
  const pathError* pe = as<pathError>(err);
  return pe ? pe->kind : ErrKind::other;
}

bool renameTookEffect(const Error& err) {
  const pathError* pe = as<pathError>(err);
  return pe && pe->op != "rename";
}

Error flushFile(std::string_view path) {
  // FlushFileBuffers needs a handle with write access; fsync does not, so
  // POSIX flushes a read-only file as it is.
  Access access = kWindows ? Access::readWrite : Access::read;
  KIV_ASSIGN(File f, openFile(path, OpenOptions{access, Disposition::openExisting, 0600, true}));
  Error err = f.sync();
  Error closeErr = f.close();
  return err ? err : closeErr;
}

File::File(File&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)), leased_(other.leased_) {
  other.handle_ = kNone;
  other.leased_ = false;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close().ignore();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    leased_ = other.leased_;
    other.handle_ = kNone;
    other.leased_ = false;
  }
  return *this;
}

File::~File() { close().ignore(); }

Result<std::vector<DirEntry>> readDir(std::string_view path) {
  KIV_ASSIGN(DirReader r, DirReader::open(path));
  std::vector<DirEntry> out;
  for (;;) {
    KIV_ASSIGN(std::vector<DirEntry> batch, r.next(4096));
    if (batch.empty()) break;
    std::move(batch.begin(), batch.end(), std::back_inserter(out));
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> readFile(std::string_view path) {
  KIV_ASSIGN(File f, openFile(path, {}));
  std::string data;
  // The size is only a hint: the file may grow or shrink while it is read.
  if (auto fi = f.stat(); fi && fi->size > 0 && fi->size < (int64_t(1) << 30)) data.reserve(size_t(fi->size));
  char buf[65536];
  for (;;) {
    KIV_ASSIGN(size_t n, f.read(buf));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

}  // namespace kiv::platform
