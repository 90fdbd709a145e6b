// POSIX backend of platform/fs.h (Linux: renameat2, F_OFD_SETLK).
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/path.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/posix/errno_text.h"
#include "platform/random.h"

namespace kiv::platform {
namespace {

// The calls whose failures this backend reports; the name is the
// operation shown in the message.
enum class Op { open, read, write, sync, chmod, stat, lstat, lock, close, readdir, mkdir,
                rename, renameNoReplace, link, symlink, remove, getwd, realpath };

const char* opName(Op op) {
  switch (op) {
    case Op::open: return "open";
    case Op::read: return "read";
    case Op::write: return "write";
    case Op::sync: return "sync";
    case Op::chmod: return "chmod";
    case Op::stat: return "stat";
    case Op::lstat: return "lstat";
    case Op::lock: return "lock";
    case Op::close: return "close";
    case Op::readdir: return "readdir";
    case Op::mkdir: return "mkdir";
    case Op::rename:
    case Op::renameNoReplace: return "rename";
    case Op::link: return "link";
    case Op::symlink: return "symlink";
    case Op::remove: return "remove";
    case Op::getwd: return "getwd";
    case Op::realpath: return "realpath";
  }
  return "?";
}

// The one place where an errno becomes an error of this program.
Error osError(Op op, std::string_view path, std::string_view path2, int code) {
  ErrKind kind = ErrKind::other;
  switch (code) {
    // ENOTDIR: a file where a folder of the path should be; Windows reports
    // that case as ERROR_PATH_NOT_FOUND, so both hosts agree on "not there".
    case ENOENT:
    case ENOTDIR: kind = ErrKind::notExist; break;
    case EEXIST:
    case ENOTEMPTY: kind = ErrKind::exist; break;
    case EXDEV: kind = ErrKind::notSameDevice; break;
    // link answers EPERM on a file system without hard links (and for a
    // file the caller may not link); either way no link can be made here.
    case EPERM: kind = op == Op::link ? ErrKind::notSupported : ErrKind::permission; break;
    case EACCES: kind = ErrKind::permission; break;
    case EAGAIN: kind = ErrKind::busy; break;
    case ENOSPC:
    case EDQUOT: kind = ErrKind::noSpace; break;
    case ENOSYS:
    case EOPNOTSUPP: kind = ErrKind::notSupported; break;
    // renameat2 answers EINVAL when the file system does not know
    // RENAME_NOREPLACE.
    case EINVAL: kind = op == Op::renameNoReplace ? ErrKind::notSupported : ErrKind::other; break;
    default: break;
  }
  if (op == Op::lock && code == EACCES) kind = ErrKind::busy;
  return makeError(pathError(opName(op), std::string(path), std::string(path2), kind, code,
                             posix::errnoText(code)));
}

Error osError(Op op, std::string_view path, int code) { return osError(op, path, {}, code); }

// A call that this system or file system can't make here, whatever its errno.
Error unsupportedError(Op op, std::string_view path, std::string_view path2, int code) {
  return makeError(pathError(opName(op), std::string(path), std::string(path2), ErrKind::notSupported, code,
                             posix::errnoText(code)));
}

// An open that met something other than a regular file.
Error notRegularError(std::string_view path, int code) {
  return makeError(pathError("open", std::string(path), "", ErrKind::notRegular, code,
                             posix::errnoText(code)));
}

int64_t nanos(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileType typeOf(mode_t m) {
  if (S_ISREG(m)) return FileType::regular;
  if (S_ISDIR(m)) return FileType::directory;
  if (S_ISLNK(m)) return FileType::symlink;
  return FileType::other;
}

FileInfo infoOf(const struct ::stat& s) {
  FileInfo fi;
  fi.type = typeOf(s.st_mode);
  fi.perm = uint32_t(s.st_mode & 0777);
  fi.size = int64_t(s.st_size);
  fi.st = stamp{int64_t(s.st_size), nanos(s.st_mtim), nanos(s.st_ctim)};
  fi.id = fileID{uint64_t(s.st_dev), uint64_t(s.st_ino)};
  return fi;
}

// The path as the C calls take it. A NUL inside would silently cut it short
// and name another file, so such a path is refused.
Result<std::string> cpath(Op op, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(osError(op, path, EINVAL));
  return std::string(path);
}

int closeFd(int fd) {
  // Linux releases the descriptor even when close fails with EINTR, so it
  // is never retried.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace

// ---- File ---------------------------------------------------------------

Result<size_t> File::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(int(handle_), buf.data(), buf.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return fail(osError(Op::read, path_, errno));
  }
}

Result<size_t> File::readAt(std::span<char> buf, int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(int(handle_), buf.data(), buf.size(), off_t(offset));
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return fail(osError(Op::read, path_, errno));
  }
}

Error File::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(int(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError(Op::write, path_, errno);
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

Error File::sync() {
  if (::fsync(int(handle_)) != 0) return osError(Op::sync, path_, errno);
  return {};
}

void File::startWritingOut(int64_t offset, int64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(int(handle_), off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

Error File::chmod(uint32_t perm) {
  if (::fchmod(int(handle_), mode_t(perm)) != 0) return osError(Op::chmod, path_, errno);
  return {};
}

Result<FileInfo> File::stat() const {
  struct ::stat s;
  if (::fstat(int(handle_), &s) != 0) return fail(osError(Op::stat, path_, errno));
  return infoOf(s);
}

Result<bool> File::tryLock() {
  // An open-file-description lock belongs to this open file like a Windows
  // handle's lock: a second open in the same process is refused too, and
  // closing this descriptor (or the death of the process) releases it.
  // Unlike LockFileEx it is advisory: a process that does not ask for the
  // lock can still read and write the byte. Every party to the lock files
  // asks, and their content is never used, so exclusion is the same.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(int(handle_), F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return fail(osError(Op::lock, path_, errno));
  }
}

Error File::close() {
  if (handle_ == kNone) return {};
  int fd = int(handle_);
  handle_ = kNone;
  leased_ = false;
  if (int e = closeFd(fd)) return osError(Op::close, path_, e);
  return {};
}

Result<File> openFile(std::string_view path, const OpenOptions& opt) {
  // O_CLOEXEC: a program started by this one must not inherit the open
  // file, and with it keep a lock of this process alive after it exits.
  int flags = O_CLOEXEC | (opt.access == Access::readWrite ? O_RDWR
                           : opt.access == Access::writeOnly ? O_WRONLY
                                                              : O_RDONLY);
  if (opt.disposition == Disposition::openAlways) flags |= O_CREAT;
  if (opt.disposition == Disposition::createNew) flags |= O_CREAT | O_EXCL;
  if (opt.disposition == Disposition::createAlways) flags |= O_CREAT | O_TRUNC;
  if (opt.noFollow) flags |= O_NOFOLLOW;
  KIV_ASSIGN(std::string p, cpath(Op::open, path));
  int fd;
  do {
    fd = ::open(p.c_str(), flags, mode_t(opt.perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(osError(Op::open, path, errno));
  File f;
  f.handle_ = fd;
  f.path_ = std::move(p);
  return f;
}

Result<File> openUnnamed(std::string_view dir, uint32_t perm) {
  KIV_ASSIGN(std::string p, cpath(Op::open, dir));
  int fd;
  do {
    fd = ::open(p.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode_t(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A kernel without O_TMPFILE takes it for O_DIRECTORY and refuses to
    // open a folder for writing (EISDIR); a file system without it says
    // EOPNOTSUPP.
    if (errno == EISDIR) return fail(unsupportedError(Op::open, dir, {}, errno));
    return fail(osError(Op::open, dir, errno));
  }
  File f;
  f.handle_ = fd;
  f.path_ = std::move(p);
  return f;
}

Error linkUnnamed(const File& f, std::string_view path) {
  KIV_ASSIGN(std::string p, cpath(Op::link, path));
  const int fd = int(f.handle_);
  // A descriptor is linked by itself (AT_EMPTY_PATH) where the kernel
  // lets this process do so; older kernels want CAP_DAC_READ_SEARCH for
  // that and answer ENOENT without it, and then the descriptor's link in
  // /proc/self/fd, followed, names the same file. Once the second form was
  // needed it is used from then on.
  static std::atomic<bool> viaProc = false;
  if (!viaProc.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, p.c_str(), AT_EMPTY_PATH) == 0) return {};
    if (errno != ENOENT) return osError(Op::link, f.path_, path, errno);
  }
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, p.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    viaProc.store(true, std::memory_order_relaxed);
    return {};
  }
  int code = errno;
  // ENOENT once more: the name's folder is missing, or there is no /proc.
  if (code == ENOENT && ::access("/proc/self/fd", X_OK) != 0) return unsupportedError(Op::link, f.path_, path, code);
  return osError(Op::link, f.path_, path, code);
}

int openFileLimit() {
  rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > rlim_t(INT_MAX)) {
    return INT_MAX;
  }
  return int(rl.rlim_cur);
}

Result<File> openMoveSource(std::string_view path) {
  KIV_ASSIGN(std::string p, cpath(Op::open, path));
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer; for a regular file it changes nothing.
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return fail(notRegularError(path, ELOOP));
    return fail(osError(Op::open, path, errno));
  }
  File f;
  f.handle_ = fd;
  f.path_ = std::move(p);
  struct ::stat s;
  if (::fstat(fd, &s) != 0) return fail(osError(Op::stat, path, errno));
  if (!S_ISREG(s.st_mode)) return fail(notRegularError(path, S_ISDIR(s.st_mode) ? EISDIR : EINVAL));
  // A read lease is refused while any open file description (of any
  // process, this one included) has the file open for writing, and while
  // it is held an open for writing elsewhere waits for it: the nearest
  // thing to a share mode without write sharing. Its break is announced
  // with SIGURG, whose default action is to ignore it, rather than SIGIO,
  // which would end this process. It needs the file's owner or CAP_LEASE
  // and a file system that has leases; without one (EACCES, EINVAL) the
  // move goes on with the stamp checks alone.
  if (::fcntl(fd, F_SETSIG, SIGURG) == 0) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      f.leased_ = true;
    } else if (errno == EAGAIN) {
      return fail(makeError(pathError("open", std::string(path), "", ErrKind::busy, EAGAIN,
                                      "the file is open for writing elsewhere")));
    }
  }
  return f;
}

bool File::writerWaiting() const {
  // While a break is pending the lease reads as what it is to become
  // (F_UNLCK for a read lease); once broken by the system it is gone.
  return leased_ && ::fcntl(int(handle_), F_GETLEASE) != F_RDLCK;
}

namespace {

Error writerWaitingError(const std::string& path) {
  return makeError(pathError("remove", path, "", ErrKind::busy, EAGAIN,
                             "another process is opening the file for writing"));
}

}  // namespace

// A writer must never be left writing into a file without a name. A
// writer's open looks the path up first and then waits for the read lease,
// so the file first moves aside to a name of its own in the same folder:
// an open that looks the path up from then on no longer finds it, and one
// that found it before is waiting by the time the lease is looked at
// again; then the file goes back to its path, and the writer gets it there
// once this handle is closed. Only a file that has been aside with no
// writer waiting is unlinked.
//
// The window that remains: a writer whose open looked the path up before
// the rename but reaches the lease only after the look that follows it
// (the span inside one open call between its lookup and its lease check)
// writes into the unlinked file. Without a lease (another user's file, a
// file system without leases) only the caller's stamp checks see a writer,
// and one that opened the file and writes only after the unlink is not
// seen. A file that takes the path while ours is aside keeps it; ours then
// stays under its aside name and the error names it.
Error File::removeOpened() {
  struct ::stat mine;
  if (::fstat(int(handle_), &mine) != 0) return osError(Op::remove, path_, errno);
  std::string folder = posixpath::dir(path_), name = posixpath::base(path_);
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return osError(Op::remove, path_, errno);
  // 0 when entry names the open file, ENOENT when it names another, else
  // the error of looking.
  auto lookAt = [&](const char* entry) -> int {
    struct ::stat there;
    if (::fstatat(dfd, entry, &there, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return there.st_dev == mine.st_dev && there.st_ino == mine.st_ino ? 0 : ENOENT;
  };
  Error err;
  std::string aside = ".kiv-" + std::to_string(randomUint32()) + ".tmp";
  if (int e = lookAt(name.c_str())) {
    err = osError(Op::remove, path_, e);
  } else if (::renameat2(dfd, name.c_str(), dfd, aside.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      err = osError(Op::remove, path_, errno);
    } else if (::unlinkat(dfd, name.c_str(), 0) != 0) {
      // A file system without no-replace renames: the file is unlinked
      // where it is, and a writer that waits by then is not helped.
      err = osError(Op::remove, path_, errno);
    }
  } else if (lookAt(aside.c_str()) != 0) {
    // Another file took our name between the look and the rename: it goes
    // back, and ours is no longer at the path.
    ::renameat2(dfd, aside.c_str(), dfd, name.c_str(), RENAME_NOREPLACE);
    err = osError(Op::remove, path_, ENOENT);
  } else if (writerWaiting()) {
    if (::renameat2(dfd, aside.c_str(), dfd, name.c_str(), RENAME_NOREPLACE) != 0) {
      err = makeError(pathError("remove", path_, "", ErrKind::other, errno,
                                "another process is opening the file for writing, and a new file took its "
                                "name; the file is kept as " +
                                    posixpath::join(folder, aside)));
    } else {
      ::fsync(dfd);
      err = writerWaitingError(path_);
    }
  } else if (::unlinkat(dfd, aside.c_str(), 0) != 0) {
    err = osError(Op::remove, path_, errno);
    ::renameat2(dfd, aside.c_str(), dfd, name.c_str(), RENAME_NOREPLACE);
  }
  closeFd(dfd);
  return err;
}

Error existsError(std::string_view op, std::string_view path) {
  return makeError(pathError(std::string(op), std::string(path), "", ErrKind::exist, EEXIST,
                             posix::errnoText(EEXIST)));
}

// ---- entries ---------------------------------------------------------------

Result<FileInfo> stat(std::string_view path) {
  KIV_ASSIGN(std::string p, cpath(Op::stat, path));
  struct ::stat s;
  if (::stat(p.c_str(), &s) != 0) return fail(osError(Op::stat, path, errno));
  return infoOf(s);
}

Result<FileInfo> lstat(std::string_view path) {
  KIV_ASSIGN(std::string p, cpath(Op::lstat, path));
  struct ::stat s;
  if (::lstat(p.c_str(), &s) != 0) return fail(osError(Op::lstat, path, errno));
  return infoOf(s);
}

Result<FileInfo> identify(std::string_view path) {
  // lstat answers from the inode itself: there is always an identity.
  return lstat(path);
}

// ---- DirReader ---------------------------------------------------------------

struct DirReader::State {
  DIR* dir = nullptr;
  bool atEnd = false;  // readdir said so; it is not asked again
};

Result<DirReader> DirReader::open(std::string_view path) {
  KIV_ASSIGN(std::string p, cpath(Op::open, path));
  DIR* d = ::opendir(p.c_str());
  if (!d) return fail(osError(Op::open, path, errno));
  DirReader r;
  r.state_ = new State{d};
  r.path_ = std::move(p);
  return r;
}

Result<std::vector<DirEntry>> DirReader::next(size_t n) {
  std::vector<DirEntry> out;
  if (!state_) return out;
  while (out.size() < n && !state_->atEnd) {
    errno = 0;
    struct dirent* e = ::readdir(state_->dir);
    if (!e) {
      if (errno != 0) return fail(osError(Op::readdir, path_, errno));
      state_->atEnd = true;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    FileType t = FileType::other;
    switch (e->d_type) {
      case DT_REG: t = FileType::regular; break;
      case DT_DIR: t = FileType::directory; break;
      case DT_LNK: t = FileType::symlink; break;
      case DT_UNKNOWN: {
        // Some file systems do not say; the entry itself does.
        struct ::stat s;
        if (::fstatat(::dirfd(state_->dir), e->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0) t = typeOf(s.st_mode);
        break;
      }
      default: break;
    }
    out.push_back(DirEntry{std::string(name), t});
  }
  return out;
}

void DirReader::close() {
  if (!state_) return;
  // closedir of a folder opened for reading fails only on a bad handle.
  ::closedir(state_->dir);
  delete std::exchange(state_, nullptr);
}

// ---- names and folders -----------------------------------------------------

Error mkdir(std::string_view path, uint32_t perm) {
  KIV_ASSIGN(std::string p, cpath(Op::mkdir, path));
  if (::mkdir(p.c_str(), mode_t(perm)) != 0) return osError(Op::mkdir, path, errno);
  return {};
}

Error syncDir(std::string_view path) {
  KIV_ASSIGN(std::string p, cpath(Op::open, path));
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osError(Op::open, path, errno);
  Error err;
  if (::fsync(fd) != 0) err = osError(Op::sync, path, errno);
  closeFd(fd);
  return err;
}

Result<int64_t> freeSpace(std::string_view path) {
  KIV_ASSIGN(std::string p, cpath(Op::stat, path));
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return fail(osError(Op::stat, path, errno));
  return int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize);
}

Error syncFileSystem(std::string_view path) {
  KIV_ASSIGN(std::string p, cpath(Op::open, path));
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError(Op::open, path, errno);
  Error err;
  // Since Linux 5.8 syncfs reports the write-back errors of the file
  // system, as fsync does for one file.
  if (::syncfs(fd) != 0) err = osError(Op::sync, path, errno);
  closeFd(fd);
  return err;
}

Error rename(std::string_view from, std::string_view to, uint32_t flags) {
  KIV_ASSIGN(std::string f, cpath(Op::rename, from));
  KIV_ASSIGN(std::string t, cpath(Op::rename, to));
  if (flags & kMoveReplaceExisting) {
    if (::rename(f.c_str(), t.c_str()) != 0) return osError(Op::rename, from, to, errno);
  } else if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) != 0) {
    return osError(Op::renameNoReplace, from, to, errno);
  }
  if (flags & kMoveWriteThrough) {
    // No write-through rename exists here: the rename is on disk once the
    // folders holding both names are.
    std::string toDir = posixpath::dir(to), fromDir = posixpath::dir(from);
    KIV_TRY(syncDir(toDir));
    if (fromDir != toDir) KIV_TRY(syncDir(fromDir));
  }
  return {};
}

Error link(std::string_view existing, std::string_view newPath) {
  KIV_ASSIGN(std::string a, cpath(Op::link, existing));
  KIV_ASSIGN(std::string b, cpath(Op::link, newPath));
  if (::link(a.c_str(), b.c_str()) != 0) {
    return osError(Op::link, existing, newPath, errno);
  }
  return {};
}

Error symlink(std::string_view target, std::string_view linkPath) {
  KIV_ASSIGN(std::string a, cpath(Op::symlink, target));
  KIV_ASSIGN(std::string b, cpath(Op::symlink, linkPath));
  if (::symlink(a.c_str(), b.c_str()) != 0) return osError(Op::symlink, target, linkPath, errno);
  return {};
}

Error removeFile(std::string_view path) {
  KIV_ASSIGN(std::string p, cpath(Op::remove, path));
  if (::unlink(p.c_str()) != 0) return osError(Op::remove, path, errno);
  return {};
}

Error removeDir(std::string_view path) {
  KIV_ASSIGN(std::string p, cpath(Op::remove, path));
  if (::rmdir(p.c_str()) != 0) return osError(Op::remove, path, errno);
  return {};
}

Error chmod(std::string_view path, uint32_t perm) {
  KIV_ASSIGN(std::string p, cpath(Op::chmod, path));
  if (::chmod(p.c_str(), mode_t(perm)) != 0) return osError(Op::chmod, path, errno);
  return {};
}

Result<std::string> absPath(std::string_view path) {
  KIV_ASSIGN(std::string p, cpath(Op::getwd, path));
  if (posixpath::isAbs(p)) return posixpath::clean(p);
  char* cwd = ::getcwd(nullptr, 0);
  if (!cwd) return fail(osError(Op::getwd, ".", errno));
  std::string out = posixpath::join(cwd, p);
  std::free(cwd);
  return out;
}

Result<std::string> realPath(std::string_view path) {
  KIV_ASSIGN(std::string p, cpath(Op::realpath, path));
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return fail(osError(Op::realpath, path, errno));
  std::string out = r;
  std::free(r);
  return out;
}

Result<std::string> makeTempDir(std::string_view dir, std::string_view prefix) {
  KIV_ASSIGN(std::string base, cpath(Op::mkdir, dir.empty() ? tempDir() : std::string(dir)));
  KIV_ASSIGN(std::string pre, cpath(Op::mkdir, prefix));
  std::string templ = posixpath::join(base, pre + "XXXXXX");
  if (!::mkdtemp(templ.data())) return fail(osError(Op::mkdir, templ, errno));
  return templ;
}

}  // namespace kiv::platform
