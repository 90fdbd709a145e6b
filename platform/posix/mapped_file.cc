// POSIX backend of platform/mapped_file.h: mmap with MADV_WILLNEED, read()
// for what can't be mapped. A mapping is watched for the SIGBUS of a file
// truncated under it (platform/posix/mapping_watch.h).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs.h"
#include "platform/mapped_file.h"
#include "platform/posix/errno_text.h"
#include "platform/posix/mapping_watch.h"

namespace kiv::platform {

struct MappedFile::State {
  int fd = -1;
  void* map = nullptr;  // the mapping, when there is one
  size_t mapLen = 0;
  int watch = -1;  // the mapping's slot in the SIGBUS watch
  std::vector<uint8_t> buf;  // the bytes read, when there is no mapping
};

namespace {

// The failures of this file as pathError records, with the kinds that
// platform/fs.h gives the same codes.
Error osError(const char* op, const std::string& path, int code) {
  ErrKind kind = ErrKind::other;
  if (code == ENOENT || code == ENOTDIR) kind = ErrKind::notExist;
  if (code == EACCES || code == EPERM) kind = ErrKind::permission;
  return makeError(pathError(op, path, "", kind, code, posix::errnoText(code)));
}

void closeFd(int& fd) {
  // Linux releases the descriptor even when close fails; a read-only file
  // has nothing left to report.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<MappedFile> MappedFile::open(std::string_view path) {
  std::string p(path);
  if (p.find('\0') != std::string::npos) return fail(osError("open", p, EINVAL));
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(osError("open", p, errno));
  MappedFile m;
  m.state_ = new State{fd};
  m.path_ = std::move(p);
  return m;
}

Error MappedFile::map() {
  State& s = *state_;
  struct ::stat st;
  if (::fstat(s.fd, &st) != 0) {
    int e = errno;
    closeFd(s.fd);
    return osError("read", path_, e);
  }
  if (S_ISDIR(st.st_mode)) {
    closeFd(s.fd);
    return osError("read", path_, EISDIR);
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    size_t len = size_t(st.st_size);
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, s.fd, 0);
    if (p != MAP_FAILED) {
      // The bytes are read front to back: ask for them ahead of time.
      ::madvise(p, len, MADV_WILLNEED);
      closeFd(s.fd);
      s.map = p;
      s.mapLen = len;
      s.watch = posix::watchMapping(p, len, path_);
      data_ = static_cast<const uint8_t*>(p);
      size_ = len;
      return {};
    }
  }
  // Not mappable (a pipe, a device, an empty or special file): read it to
  // its end.
  uint8_t chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(s.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      closeFd(s.fd);
      s.buf = {};
      return osError("read", path_, e);
    }
    if (n == 0) break;
    s.buf.insert(s.buf.end(), chunk, chunk + n);
  }
  closeFd(s.fd);
  data_ = s.buf.data();
  size_ = s.buf.size();
  return {};
}

void MappedFile::close() {
  if (!state_) return;
  closeFd(state_->fd);
  posix::unwatchMapping(state_->watch);
  if (state_->map) ::munmap(state_->map, state_->mapLen);
  delete state_;
  state_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace kiv::platform
