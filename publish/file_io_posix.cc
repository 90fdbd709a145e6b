// The POSIX side of the delta commands' file access.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "publish/file_io.h"

namespace kiv::fileio {
namespace {

// Writes go to the OS in steps of this size.
constexpr size_t kWriteStep = size_t{256} << 10;

// The one place errno becomes an error: "op path: text", the text in lower
// case as the rest of the program shows OS messages.
Error osError(std::string_view op, const std::string& path, int code) {
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return newError(sprintf("%s %s: %s", op, path, text));
}

}  // namespace

// Releases whichever form mapFile produced, the mapping or the copied bytes. Resetting the fields
// makes a second call harmless, because munmap runs only while addr_ is set.
void MappedFile::close() {
  if (addr_) munmap(addr_, len_);
  addr_ = nullptr;
  len_ = 0;
  copy_ = {};
}

namespace {

// For what can't be mapped: read to the end.
Error readAll(int fd, const std::string& path, std::vector<uint8_t>& out) {
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything, so no byte is lost by asking
      // again.
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) return {};
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace

Result<MappedFile> mapFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // The close below may overwrite errno, so the code from fstat is kept first.
    int e = errno;
    ::close(fd);
    return fail(osError("stat", path, e));
  }
  // POSIX lets a folder be opened for reading, so it is turned away here with the text that
  // reading it would give.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(osError("read", path, EISDIR));
  }
  MappedFile m;
  // mmap refuses a length of zero, so an empty file takes the same path as a pipe, a device or a
  // failed mapping: p stays MAP_FAILED and readAll fills copy_.
  void* p = S_ISREG(st.st_mode) && st.st_size > 0
                ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                : MAP_FAILED;
  if (p != MAP_FAILED) {
    // The data is read front to back; ask for read-ahead.
    madvise(p, static_cast<size_t>(st.st_size), MADV_WILLNEED);
    m.addr_ = p;
    m.len_ = static_cast<size_t>(st.st_size);
  } else if (Error err = readAll(fd, path, m.copy_)) {
    ::close(fd);
    return fail(err);
  }
  ::close(fd);
  return m;
}

namespace backend {

Result<intptr_t> createFile(const std::string& path, uint32_t perm, bool exclusive) {
  // With exclusive, an existing name makes the open fail; without it, the existing content is cut
  // to nothing.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
  if (fd < 0) return fail(osError("open", path, errno));
  return fd;
}

Error writeAll(intptr_t h, const std::string& path, std::span<const uint8_t> data) {
  while (!data.empty()) {
    // write may take fewer bytes than offered, so the span advances by n and not by the step. If
    // the OS takes each step whole, 600 KiB goes out as 256, 256 and 88 KiB.
    ssize_t n = ::write(static_cast<int>(h), data.data(), std::min<size_t>(data.size(), kWriteStep));
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<int64_t> closeFile(intptr_t h, const std::string& path) {
  struct stat st;
  // The size must be asked for while the descriptor is still open.
  int64_t size = fstat(static_cast<int>(h), &st) == 0 ? st.st_size : 0;
  if (::close(static_cast<int>(h)) != 0) return fail(osError("close", path, errno));
  return size;
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename", from + " " + to, errno);
  return {};
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace backend

Error writeFile(const std::string& path, std::span<const uint8_t> data, uint32_t perm) {
  KIV_ASSIGN(intptr_t h, backend::createFile(path, perm, false));
  Error err = backend::writeAll(h, path, data);
  // The close comes before the error check so that a failed write doesn't leak the descriptor.
  // When both fail, the write error is the one returned.
  auto closed = backend::closeFile(h, path);
  if (err) return err;
  return closed ? Error() : closed.error();
}

int usableThreads() {
  cpu_set_t set;
  // Counts the CPUs this process may run on, not those installed: a process bound to 2 of 16 gets
  // 2. If the query fails, the hardware count is used, and since that may be 0 for unknown, the
  // result is at least 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? static_cast<int>(hw) : 1;
}

}  // namespace kiv::fileio
