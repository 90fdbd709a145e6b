// A fault-injection library for tests, loaded into a program with
// LD_PRELOAD (Linux only). It counts the program's file-system calls of
// chosen kinds across all its threads, in one process-wide counter, and at
// the Nth one kills the process or fails the call with an errno. strace's
// fault injection counts each thread apart; this counts the way a restore
// that writes on a pool of threads reaches its steps.
//
// Configured by the environment:
//   KIV_FAULT_CALLS   kinds to count, comma-separated (default: all):
//                       fsync   fsync, fdatasync, syncfs
//                       write   write, pwrite (not to standard streams,
//                               whose failure a program can't report)
//                       create  open, openat, creat with O_CREAT or O_TMPFILE
//                       close   close
//                       rename  rename, renameat, renameat2
//                       link    link, linkat
//                       unlink  unlink, unlinkat
//   KIV_FAULT_AT      the counted call to act on, from 1; unset or 0: count only
//   KIV_FAULT_ACTION  "kill" (SIGKILL, the default) or EIO, ENOSPC, EXDEV,
//                     EACCES, EMFILE: the call fails with that errno without
//                     taking effect (close still closes, as Linux does)
//   KIV_FAULT_COUNT   a file that receives the number of counted calls, in
//                     decimal, when the process exits normally
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

enum kind : unsigned { kFsync = 1, kWrite = 2, kCreate = 4, kClose = 8, kRename = 16, kLink = 32, kUnlink = 64 };

struct config {
  unsigned kinds = ~0u;
  long at = 0;
  int err = 0;  // 0: kill
  bool ready = false;
};

config cfg;
std::atomic<long> counted{0};

unsigned kindsOf(const char* list) {
  static const struct {
    const char* name;
    unsigned bit;
  } names[] = {{"fsync", kFsync}, {"write", kWrite},   {"create", kCreate}, {"close", kClose},
               {"rename", kRename}, {"link", kLink}, {"unlink", kUnlink}};
  unsigned out = 0;
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ',');
    size_t len = end ? size_t(end - p) : strlen(p);
    for (const auto& n : names) {
      if (strlen(n.name) == len && strncmp(n.name, p, len) == 0) out |= n.bit;
    }
    p += len;
    if (*p == ',') p++;
  }
  return out;
}

int errnoOf(const char* name) {
  static const struct {
    const char* name;
    int value;
  } names[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EXDEV", EXDEV}, {"EACCES", EACCES}, {"EMFILE", EMFILE}};
  for (const auto& n : names) {
    if (strcmp(n.name, name) == 0) return n.value;
  }
  return 0;
}

// Before main: the environment is read once, while only one thread runs.
__attribute__((constructor)) void readConfig() {
  if (const char* k = getenv("KIV_FAULT_CALLS"); k && *k) cfg.kinds = kindsOf(k);
  if (const char* n = getenv("KIV_FAULT_AT")) cfg.at = strtol(n, nullptr, 10);
  if (const char* a = getenv("KIV_FAULT_ACTION"); a && strcmp(a, "kill") != 0) {
    cfg.err = errnoOf(a);
    if (cfg.err == 0) {
      static const char msg[] = "kiv fault library: unknown KIV_FAULT_ACTION\n";
      syscall(SYS_write, 2, msg, sizeof msg - 1);
      _exit(125);
    }
  }
  cfg.ready = true;
}

__attribute__((destructor)) void writeCount() {
  const char* path = getenv("KIV_FAULT_COUNT");
  if (!path || !*path) return;
  char buf[24];
  int len = 0;
  long n = counted.load();
  char digits[24];
  int d = 0;
  do {
    digits[d++] = char('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (d > 0) buf[len++] = digits[--d];
  int fd = int(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd < 0) return;
  syscall(SYS_write, fd, buf, len);
  syscall(SYS_close, fd);
}

// Counts a call of kind k. True when the call is to fail (errno is set);
// a kill never returns.
bool strike(unsigned k) {
  if (!cfg.ready || !(cfg.kinds & k)) return false;
  long n = counted.fetch_add(1) + 1;
  if (n != cfg.at) return false;
  if (cfg.err == 0) {
    syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
    for (;;) pause();
  }
  errno = cfg.err;
  return true;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define KIV_REAL(name) static auto real = next<decltype(&::name)>(#name)

}  // namespace

extern "C" {

int fsync(int fd) {
  KIV_REAL(fsync);
  return strike(kFsync) ? -1 : real(fd);
}
int fdatasync(int fd) {
  KIV_REAL(fdatasync);
  return strike(kFsync) ? -1 : real(fd);
}
int syncfs(int fd) {
  KIV_REAL(syncfs);
  return strike(kFsync) ? -1 : real(fd);
}

ssize_t write(int fd, const void* buf, size_t n) {
  KIV_REAL(write);
  return fd > 2 && strike(kWrite) ? -1 : real(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  KIV_REAL(pwrite);
  return fd > 2 && strike(kWrite) ? -1 : real(fd, buf, n, at);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  KIV_REAL(pwrite64);
  return fd > 2 && strike(kWrite) ? -1 : real(fd, buf, n, at);
}

// Whether an open creates a file: O_CREAT, or O_TMPFILE (a file without a
// name; O_TMPFILE holds the bit of O_DIRECTORY too).
#define KIV_CREATES(flags) (((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE)
// The mode argument exists only then.
#define KIV_MODE(flags)                                          \
  mode_t mode = 0;                                               \
  if (KIV_CREATES(flags)) {                                      \
    va_list ap;                                                  \
    va_start(ap, flags);                                         \
    mode = va_arg(ap, mode_t);                                   \
    va_end(ap);                                                  \
  }

int open(const char* path, int flags, ...) {
  KIV_REAL(open);
  KIV_MODE(flags);
  return KIV_CREATES(flags) && strike(kCreate) ? -1 : real(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  KIV_REAL(open64);
  KIV_MODE(flags);
  return KIV_CREATES(flags) && strike(kCreate) ? -1 : real(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  KIV_REAL(openat);
  KIV_MODE(flags);
  return KIV_CREATES(flags) && strike(kCreate) ? -1 : real(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
  KIV_REAL(openat64);
  KIV_MODE(flags);
  return KIV_CREATES(flags) && strike(kCreate) ? -1 : real(dir, path, flags, mode);
}
int creat(const char* path, mode_t mode) {
  KIV_REAL(creat);
  return strike(kCreate) ? -1 : real(path, mode);
}
int creat64(const char* path, mode_t mode) {
  KIV_REAL(creat64);
  return strike(kCreate) ? -1 : real(path, mode);
}

int close(int fd) {
  KIV_REAL(close);
  if (!strike(kClose)) return real(fd);
  int err = errno;
  real(fd);
  errno = err;
  return -1;
}

int rename(const char* from, const char* to) {
  KIV_REAL(rename);
  return strike(kRename) ? -1 : real(from, to);
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  KIV_REAL(renameat);
  return strike(kRename) ? -1 : real(fromDir, from, toDir, to);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  KIV_REAL(renameat2);
  return strike(kRename) ? -1 : real(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
  KIV_REAL(link);
  return strike(kLink) ? -1 : real(from, to);
}
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  KIV_REAL(linkat);
  return strike(kLink) ? -1 : real(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
  KIV_REAL(unlink);
  return strike(kUnlink) ? -1 : real(path);
}
int unlinkat(int dir, const char* path, int flags) {
  KIV_REAL(unlinkat);
  return strike(kUnlink) ? -1 : real(dir, path, flags);
}

}  // extern "C"
