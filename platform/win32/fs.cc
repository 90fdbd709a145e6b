// Windows backend of platform/fs.h. Every path reaches the wide calls in
// absolute, extended-length form (win::sysPath), so that no 260-character
// limit applies; messages keep the path as the caller gave it.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <climits>

#include "base/format.h"
#include "base/path.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/win32/win.h"

namespace kiv::platform {
namespace {

// The sharing of every ordinary open: others may read, write, rename and
// delete the file meanwhile, as on POSIX. Callers that must exclude
// writers open their handle with a narrower share mode of their own.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE h(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

int64_t join64(DWORD high, DWORD low) { return int64_t(uint64_t(high) << 32 | low); }

uint32_t permOf(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return 0777;
  return (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
}

FileType typeOf(DWORD attrs, bool reportLinks) {
  if (reportLinks && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return FileType::symlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileType::directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return FileType::other;
  return FileType::regular;
}

// The entry behind an open handle; op names the failing call's operation
// in messages. reportLinks: a reparse point is a symlink (the handle was
// opened on the link itself).
Result<FileInfo> infoOf(HANDLE handle, std::string_view op, std::string_view path,
                        bool reportLinks) {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(handle, &bi)) return fail(win::lastPathErr(op, path));
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return fail(win::lastPathErr(op, path));
  }
  FileInfo fi;
  fi.type = typeOf(bi.dwFileAttributes, reportLinks);
  if (fi.type == FileType::regular && GetFileType(handle) != FILE_TYPE_DISK) {
    fi.type = FileType::other;
  }
  fi.perm = permOf(bi.dwFileAttributes);
  fi.size = join64(bi.nFileSizeHigh, bi.nFileSizeLow);
  fi.st = stamp{fi.size, basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart};
  fi.id = fileID{bi.dwVolumeSerialNumber, uint64_t(join64(bi.nFileIndexHigh, bi.nFileIndexLow))};
  return fi;
}

// Opens an entry (file or folder) only to look at it.
Result<win::Handle> openEntry(std::string_view op, std::string_view path, DWORD access,
                              bool noFollow) {
  KIV_ASSIGN(std::wstring p, win::sysPath(op, path));
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE handle = CreateFileW(p.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(win::lastPathErr(op, path));
  return win::Handle(handle);
}

Result<FileInfo> statPath(std::string_view op, std::string_view path, bool noFollow) {
  Result<win::Handle> entry = openEntry(op, path, FILE_READ_ATTRIBUTES, noFollow);
  if (entry) return infoOf(entry->get(), op, path, noFollow);
  // Some entries cannot be opened at all (the page file, a file that is
  // being deleted); their directory entry still answers.
  DWORD code = DWORD(as<pathError>(entry.error())->code);
  if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) return fail(entry.error());
  KIV_ASSIGN(std::wstring p, win::sysPath(op, path));
  WIN32_FILE_ATTRIBUTE_DATA ad;
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &ad)) {
    return fail(win::lastPathErr(op, path));
  }
  FileInfo fi;
  fi.type = typeOf(ad.dwFileAttributes, noFollow);
  fi.perm = permOf(ad.dwFileAttributes);
  fi.size = join64(ad.nFileSizeHigh, ad.nFileSizeLow);
  int64_t write = join64(ad.ftLastWriteTime.dwHighDateTime, ad.ftLastWriteTime.dwLowDateTime);
  fi.st = stamp{fi.size, write, write};
  return fi;
}

// FILE_DISPOSITION_INFO_EX and its class, which not every SDK declares.
constexpr int kFileDispositionInfoEx = 21;
constexpr ULONG kDispositionDelete = 0x1, kDispositionPosixSemantics = 0x2,
                kDispositionIgnoreReadOnly = 0x10;
struct dispositionInfoEx {
  ULONG Flags;
};

Error notRegularError(std::string_view path, DWORD code) {
  return makeError(pathError("open", std::string(path), "", ErrKind::notRegular, int(code),
                             win::errorText(code)));
}

// Sets or clears the read-only attribute in attrs as perm's owner-write bit
// says; FILE_ATTRIBUTE_NORMAL stands for "no attributes".
DWORD withPerm(DWORD attrs, uint32_t perm) {
  attrs &= ~DWORD(FILE_ATTRIBUTE_NORMAL);
  if (perm & 0200) attrs &= ~DWORD(FILE_ATTRIBUTE_READONLY);
  else attrs |= FILE_ATTRIBUTE_READONLY;
  return attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace

// ---- File ---------------------------------------------------------------

Result<size_t> File::readAt(std::span<char> buf, int64_t offset) {
  OVERLAPPED at{};
  at.Offset = DWORD(uint64_t(offset));
  at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  DWORD n = 0;
  DWORD want = DWORD(std::min<size_t>(buf.size(), 1 << 30));
  if (!ReadFile(h(handle_), buf.data(), want, &n, &at)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return size_t(0);
    return fail(win::pathErr("read", path_, code));
  }
  return size_t(n);
}

Result<size_t> File::read(std::span<char> buf) {
  DWORD n = 0;
  DWORD want = DWORD(std::min<size_t>(buf.size(), 1 << 30));
  if (!ReadFile(h(handle_), buf.data(), want, &n, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t(0);
    return fail(win::pathErr("read", path_, code));
  }
  return size_t(n);
}

Error File::write(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD k = DWORD(std::min<size_t>(data.size(), 1 << 30));
    if (!WriteFile(h(handle_), data.data(), k, &n, nullptr)) return win::lastPathErr("write", path_);
    data.remove_prefix(n);
  }
  return {};
}

Error File::sync() {
  if (!FlushFileBuffers(h(handle_))) return win::lastPathErr("sync", path_);
  return {};
}

// The system writes cached data out by itself; there is no call to start it.
void File::startWritingOut(int64_t, int64_t) {}

Error File::chmod(uint32_t perm) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(h(handle_), FileBasicInfo, &basic, sizeof basic)) {
    return win::lastPathErr("chmod", path_);
  }
  FILE_BASIC_INFO change{};  // zero times: leave them as they are
  change.FileAttributes = withPerm(basic.FileAttributes, perm);
  if (!SetFileInformationByHandle(h(handle_), FileBasicInfo, &change, sizeof change)) {
    return win::lastPathErr("chmod", path_);
  }
  return {};
}

Result<FileInfo> File::stat() const { return infoOf(h(handle_), "stat", path_, false); }

Result<bool> File::tryLock() {
  // LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY on byte 0. The lock
  // belongs to this handle: closing it (or the end of the process)
  // releases it, and another handle of this process is refused as well.
  OVERLAPPED ov{};
  if (LockFileEx(h(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    return true;
  }
  DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION) return false;
  return fail(win::pathErr("lock", path_, code));
}

Error File::close() {
  if (handle_ == kNone) return {};
  HANDLE handle = h(handle_);
  handle_ = kNone;
  if (!CloseHandle(handle)) return win::lastPathErr("close", path_);
  return {};
}

Result<File> openFile(std::string_view path, const OpenOptions& opt) {
  KIV_ASSIGN(std::wstring p, win::sysPath("open", path));
  DWORD access = opt.access == Access::writeOnly ? GENERIC_WRITE
                 : opt.access == Access::readWrite ? GENERIC_READ | GENERIC_WRITE
                                                   : GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  // createAlways opens like openAlways and truncates below: CREATE_ALWAYS
  // would merge the new file's attributes into an existing one's, and perm
  // is for a new file only.
  if (opt.disposition == Disposition::openAlways || opt.disposition == Disposition::createAlways) {
    disposition = OPEN_ALWAYS;
  }
  if (opt.disposition == Disposition::createNew) disposition = CREATE_NEW;
  // A file created without the owner-write bit is created read-only; this
  // handle may still write it.
  DWORD flags = (opt.perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  if (opt.noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = CreateFileW(p.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(win::lastPathErr("open", path));
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  File f;
  f.handle_ = reinterpret_cast<intptr_t>(handle);
  f.path_ = std::string(path);
  if (opt.disposition == Disposition::createAlways && existed) {
    FILE_END_OF_FILE_INFO eof{};
    if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &eof, sizeof eof)) {
      return fail(win::lastPathErr("open", path));
    }
  }
  if (opt.noFollow) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself; like O_NOFOLLOW,
    // opening a link is refused.
    BY_HANDLE_FILE_INFORMATION bi;
    if (!GetFileInformationByHandle(handle, &bi)) return fail(win::lastPathErr("open", path));
    if (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return fail(win::pathErr("open", path, ERROR_CANT_ACCESS_FILE));
    }
  }
  return f;
}

// Windows has no file without a name that a name can be given later.
Result<File> openUnnamed(std::string_view dir, uint32_t) {
  return fail(win::pathErr("open", dir, ERROR_NOT_SUPPORTED));
}

Error linkUnnamed(const File&, std::string_view path) { return win::pathErr("link", path, ERROR_NOT_SUPPORTED); }

int openFileLimit() { return INT_MAX; }

Result<File> openMoveSource(std::string_view path) {
  KIV_ASSIGN(std::wstring p, win::sysPath("open", path));
  // No FILE_SHARE_WRITE: while this handle is open nobody can open the file
  // for writing, and the open fails (ERROR_SHARING_VIOLATION, busy) when
  // somebody has it open for writing now. FILE_WRITE_ATTRIBUTES, which no
  // share mode governs, lets removeOpened clear the read-only attribute
  // where the system deletes only writable files; where the file's rights
  // don't grant it, the handle goes without.
  DWORD access = GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (;;) {
    handle = CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED && (access & FILE_WRITE_ATTRIBUTES)) {
      access &= ~DWORD(FILE_WRITE_ATTRIBUTES);
      continue;
    }
    // A folder cannot be opened without FILE_FLAG_BACKUP_SEMANTICS.
    DWORD attrs = GetFileAttributesW(p.c_str());
    if (code == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
      return fail(notRegularError(path, code));
    }
    return fail(win::pathErr("open", path, code));
  }
  File f;
  f.handle_ = reinterpret_cast<intptr_t>(handle);
  f.path_ = std::string(path);
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(handle, &bi)) return fail(win::lastPathErr("open", path));
  if ((bi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      GetFileType(handle) != FILE_TYPE_DISK) {
    return fail(notRegularError(path, ERROR_CANT_ACCESS_FILE));
  }
  return f;
}

// A share mode without write sharing refuses every open for writing.
bool File::writerWaiting() const { return false; }

Error File::removeOpened() {
  HANDLE handle = h(handle_);
  dispositionInfoEx ex{kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly};
  if (SetFileInformationByHandle(handle, FILE_INFO_BY_HANDLE_CLASS(kFileDispositionInfoEx), &ex,
                                 sizeof ex)) {
    return {};
  }
  // Older systems and file systems (and Wine, which answers
  // ERROR_INVALID_PARAMETER) know only the plain class, which refuses a
  // read-only file: the attribute goes first. Whether that worked shows in
  // the delete.
  BY_HANDLE_FILE_INFORMATION bi;
  if (GetFileInformationByHandle(handle, &bi) && (bi.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
    FILE_BASIC_INFO basic{};  // zero times: leave them as they are
    basic.FileAttributes = withPerm(bi.dwFileAttributes, 0600);
    SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO plain{};
  plain.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &plain, sizeof plain)) {
    return win::lastPathErr("remove", path_);
  }
  return {};
}

Error existsError(std::string_view op, std::string_view path) {
  return win::pathErr(op, path, ERROR_ALREADY_EXISTS);
}

// ---- entries ---------------------------------------------------------------

Result<FileInfo> stat(std::string_view path) { return statPath("stat", path, false); }
Result<FileInfo> lstat(std::string_view path) { return statPath("lstat", path, true); }

Result<FileInfo> identify(std::string_view path) {
  KIV_ASSIGN(win::Handle entry, openEntry("open", path, FILE_READ_ATTRIBUTES, true));
  KIV_ASSIGN(FileInfo fi, infoOf(entry.get(), "stat", path, true));
  // Some file systems have no file index; such an entry has no identity to
  // compare.
  if (fi.id == fileID{}) return fail(win::pathErr("stat", path, ERROR_NOT_SUPPORTED));
  return fi;
}

// ---- names and folders -----------------------------------------------------

Error mkdir(std::string_view path, uint32_t) {
  KIV_ASSIGN(std::wstring p, win::sysPath("mkdir", path));
  if (!CreateDirectoryW(p.c_str(), nullptr)) return win::lastPathErr("mkdir", path);
  return {};
}

// Every rename of this program is written through (MOVEFILE_WRITE_THROUGH),
// so there is nothing to flush for a folder.
Error syncDir(std::string_view) { return {}; }

Result<int64_t> freeSpace(std::string_view path) {
  KIV_ASSIGN(std::wstring p, win::sysPath("stat", path));
  ULARGE_INTEGER avail{};
  if (!GetDiskFreeSpaceExW(p.c_str(), &avail, nullptr, nullptr)) return fail(win::lastPathErr("stat", path));
  return int64_t(avail.QuadPart);
}

Error syncFileSystem(std::string_view path) {
  return win::pathErr("sync", path, ERROR_NOT_SUPPORTED);
}

Error rename(std::string_view from, std::string_view to, uint32_t flags) {
  KIV_ASSIGN(std::wstring f, win::sysPath("rename", from));
  KIV_ASSIGN(std::wstring t, win::sysPath("rename", to));
  // Without MOVEFILE_COPY_ALLOWED a move across volumes fails
  // (ERROR_NOT_SAME_DEVICE) instead of copying.
  DWORD mf = flags & (kMoveReplaceExisting | kMoveWriteThrough);
  if (MoveFileExW(f.c_str(), t.c_str(), mf)) return {};
  DWORD code = GetLastError();
  // Windows refuses to replace a read-only file (ERROR_ACCESS_DENIED), where
  // POSIX rename replaces whatever the permission bits say; a save restored
  // over a read-only file must still replace it. So the attribute is
  // cleared and the move tried once more; if that fails too, the
  // destination keeps its attribute. (Wine replaces a read-only file
  // anyway, so its test runs can't show this.)
  if (code != ERROR_ACCESS_DENIED || !(mf & kMoveReplaceExisting)) {
    return win::pathErr("rename", from, to, code);
  }
  DWORD attrs = GetFileAttributesW(t.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) ||
      !(attrs & FILE_ATTRIBUTE_READONLY) || !SetFileAttributesW(t.c_str(), withPerm(attrs, 0600))) {
    return win::pathErr("rename", from, to, code);
  }
  if (MoveFileExW(f.c_str(), t.c_str(), mf)) return {};
  code = GetLastError();
  SetFileAttributesW(t.c_str(), attrs);
  return win::pathErr("rename", from, to, code);
}

Error link(std::string_view existing, std::string_view newPath) {
  KIV_ASSIGN(std::wstring a, win::sysPath("link", existing));
  KIV_ASSIGN(std::wstring b, win::sysPath("link", newPath));
  if (!CreateHardLinkW(b.c_str(), a.c_str(), nullptr)) {
    return win::lastPathErr("link", existing, newPath);
  }
  return {};
}

Error symlink(std::string_view target, std::string_view linkPath) {
  KIV_ASSIGN(std::wstring l, win::sysPath("symlink", linkPath));
  std::optional<std::wstring> t = win::toWide(winpath::fromSlash(target));
  if (!t || t->empty()) return win::pathErr("symlink", target, linkPath, ERROR_INVALID_NAME);
  // A link to a folder must say so when it is made; a relative target is
  // relative to the link's folder.
  std::string resolved = winpath::isAbs(target) ? std::string(target)
                                                : winpath::join(winpath::dir(linkPath), target);
  Result<FileInfo> fi = stat(resolved);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (fi && fi->isDir()) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(l.c_str(), t->c_str(), flags)) {
    return win::lastPathErr("symlink", target, linkPath);
  }
  return {};
}

Error removeFile(std::string_view path) {
  KIV_ASSIGN(std::wstring p, win::sysPath("remove", path));
  if (DeleteFileW(p.c_str())) return {};
  DWORD code = GetLastError();
  if (code != ERROR_ACCESS_DENIED) return win::pathErr("remove", path, code);
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::pathErr("remove", path, code);
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    // A link to a folder is removed as a folder; a real folder never here.
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && RemoveDirectoryW(p.c_str())) return {};
    return win::pathErr("remove", path, code);
  }
  // POSIX removes a file whatever its permission bits; so does this, by
  // clearing the read-only attribute first (and restoring it on failure).
  if ((attrs & FILE_ATTRIBUTE_READONLY) &&
      SetFileAttributesW(p.c_str(), withPerm(attrs, 0600))) {
    if (DeleteFileW(p.c_str())) return {};
    code = GetLastError();
    SetFileAttributesW(p.c_str(), attrs);
  }
  return win::pathErr("remove", path, code);
}

Error removeDir(std::string_view path) {
  KIV_ASSIGN(std::wstring p, win::sysPath("remove", path));
  if (!RemoveDirectoryW(p.c_str())) return win::lastPathErr("remove", path);
  return {};
}

Error chmod(std::string_view path, uint32_t perm) {
  KIV_ASSIGN(std::wstring p, win::sysPath("chmod", path));
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::lastPathErr("chmod", path);
  if (!SetFileAttributesW(p.c_str(), withPerm(attrs, perm))) return win::lastPathErr("chmod", path);
  return {};
}

Result<std::string> absPath(std::string_view path) {
  std::optional<std::wstring> w = win::toWide(path.empty() ? std::string_view(".") : path);
  if (!w) return fail(win::pathErr("getwd", path, ERROR_INVALID_NAME));
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(w->c_str(), DWORD(full.size()), full.data(), nullptr);
    if (n == 0) return fail(win::lastPathErr("getwd", path));
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  return winpath::clean(win::toUTF8(full));
}

Result<std::string> realPath(std::string_view path) {
  KIV_ASSIGN(win::Handle entry, openEntry("realpath", path, 0, false));
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(entry.get(), buf.data(), DWORD(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(win::lastPathErr("realpath", path));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  // The answer is in extended-length form; callers compare and show the
  // ordinary one.
  std::wstring_view v = buf;
  if (v.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + win::toUTF8(v.substr(8));
  if (v.starts_with(L"\\\\?\\")) return win::toUTF8(v.substr(4));
  return win::toUTF8(v);
}

Result<std::string> makeTempDir(std::string_view dir, std::string_view prefix) {
  std::string base = dir.empty() ? tempDir() : std::string(dir);
  for (int attempt = 0;; attempt++) {
    std::string path = winpath::join(base, std::string(prefix) + std::to_string(randomUint32()));
    Error err = mkdir(path, 0700);
    if (!err) return path;
    if (!isExist(err) || attempt >= 10000) return fail(err);
  }
}

}  // namespace kiv::platform
