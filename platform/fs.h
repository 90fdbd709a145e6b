// The file system, as the OS offers it: handles, entries, folders, renames,
// links and byte-range locks. Paths are UTF-8 text in the host's own form
// (the Windows backend converts them to UTF-16 and extended-length form
// itself); nothing here cleans or resolves a path unless it says so.
//
// Every failure that comes from the OS is a pathError record (found with
// as<pathError>(err) through any wrapping) that keeps the operation, the
// path or paths, a recognisable kind and the OS's own code. Its message
// reads like "open /x/y: no such file or directory" or
// "rename /a /b: file exists": the operation, the path(s), a colon and the
// OS's text in lower case.
//
// The semantics follow the stronger of the two hosts where they differ;
// where the POSIX backend can only approximate a Windows guarantee, the
// function's comment says what it does instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/config.h"
#include "base/error.h"

namespace kiv::platform {

// ---- errors ---------------------------------------------------------------

enum class ErrKind {
  other,
  notExist,       // ENOENT, ENOTDIR / ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
  exist,          // EEXIST, ENOTEMPTY / ERROR_ALREADY_EXISTS, ERROR_FILE_EXISTS
  notSameDevice,  // EXDEV / ERROR_NOT_SAME_DEVICE
  permission,     // EACCES, EPERM, EROFS / ERROR_ACCESS_DENIED
  busy,           // a byte-range lock held elsewhere (EAGAIN, EACCES from
                  // F_OFD_SETLK; ERROR_LOCK_VIOLATION), ERROR_SHARING_VIOLATION
  notSupported,   // the call or flag is unknown to this OS or file system
                  // (ENOSYS, EINVAL of renameat2 flags, EOPNOTSUPP, EPERM of
                  // link; ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED)
  notRegular,     // openMoveSource met a link, another reparse point, a
                  // folder or a device where a regular file was expected
  noSpace,        // ENOSPC, EDQUOT / ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL
};

// A failed OS call on one or two paths.
struct pathError final : ErrorInfo {
  std::string op;     // "open", "rename", "mkdir", "lock", ...
  std::string path;   // as the caller gave it
  std::string path2;  // the second path of rename and link; else ""
  ErrKind kind = ErrKind::other;
  int code = 0;       // errno, or the Windows error code
  std::string text;   // the OS's message in lower case, e.g. "file exists"

  pathError(std::string op, std::string path, std::string path2, ErrKind kind, int code,
            std::string text);
  // "op path: text", or "op path path2: text" when path2 is set.
  std::string message() const override;
};

// The kind of the first pathError in err's chain; other when there is none.
ErrKind errKind(const Error& err);
inline bool isNotExist(const Error& err) { return errKind(err) == ErrKind::notExist; }
inline bool isExist(const Error& err) { return errKind(err) == ErrKind::exist; }
inline bool isNotSameDevice(const Error& err) { return errKind(err) == ErrKind::notSameDevice; }
inline bool isPermission(const Error& err) { return errKind(err) == ErrKind::permission; }
inline bool isBusy(const Error& err) { return errKind(err) == ErrKind::busy; }
inline bool isNotSupported(const Error& err) { return errKind(err) == ErrKind::notSupported; }
inline bool isNotRegular(const Error& err) { return errKind(err) == ErrKind::notRegular; }
inline bool isNoSpace(const Error& err) { return errKind(err) == ErrKind::noSpace; }

// The OS's own "already exists" error for op on path (EEXIST;
// ERROR_ALREADY_EXISTS), for callers that find an existing entry by
// looking before they act.
Error existsError(std::string_view op, std::string_view path);

// ---- entries ---------------------------------------------------------------

// The identity of a file or folder on this computer: (st_dev, st_ino) on
// POSIX; (volume serial number, file index) on Windows.
struct fileID {
  uint64_t vol = 0;
  uint64_t idx = 0;
  friend bool operator==(const fileID&, const fileID&) = default;
};

// The state of a file: its size and its last-write and change times. The
// times are opaque counts that only compare for equality: nanoseconds since
// the epoch on POSIX (st_mtim, st_ctim), FILETIME units on Windows. The
// change time moves on every write, rename and attribute change.
struct stamp {
  int64_t size = 0;
  int64_t write = 0;
  int64_t change = 0;
  friend bool operator==(const stamp&, const stamp&) = default;
};

enum class FileType { regular, directory, symlink, other };

struct FileInfo {
  FileType type = FileType::other;
  // Permission bits (mode & 0777). On Windows 0444 for a read-only entry,
  // else 0666 (0777 for a folder).
  uint32_t perm = 0;
  int64_t size = 0;
  stamp st;
  fileID id;
  bool isDir() const { return type == FileType::directory; }
  bool isRegular() const { return type == FileType::regular; }
  bool isSymlink() const { return type == FileType::symlink; }
};

// Looks at path, following a final link (stat) or not (lstat: a symbolic
// link, or on Windows any reparse point, is reported as symlink).
// Errors: pathError "stat" / "lstat".
Result<FileInfo> stat(std::string_view path);
Result<FileInfo> lstat(std::string_view path);

struct DirEntry {
  std::string name;
  FileType type = FileType::other;  // of the entry itself (links not followed)
};
// The entries of a folder without "." and "..", in ascending byte order of
// their names. Errors: pathError "open" (or "readdir").
Result<std::vector<DirEntry>> readDir(std::string_view path);

// A folder read a batch at a time, so that a folder of any size can be
// looked through without holding all of its entries (opendir/readdir;
// FindFirstFileExW/FindNextFileW). Entries come in the order the OS gives
// them, without "." and ".."; a caller that needs byte order sorts them.
// Entries added or removed while the folder is read may or may not be
// seen. Movable, not copyable; the destructor closes.
class DirReader {
 public:
  // Opens the folder. Errors: pathError "open" (notExist when there is no
  // such folder).
  [[nodiscard]] static Result<DirReader> open(std::string_view path);

  DirReader() = default;
  DirReader(DirReader&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), path_(std::move(other.path_)) {}
  DirReader& operator=(DirReader&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader() { close(); }

  bool isOpen() const { return state_ != nullptr; }
  // The path the folder was opened with (used in messages).
  const std::string& path() const { return path_; }

  // The next entries, at most n of them (n > 0); an empty list means the
  // end of the folder. Errors: pathError "readdir"; a closed reader gives
  // none and no error.
  [[nodiscard]] Result<std::vector<DirEntry>> next(size_t n);

  // Releases the handle; closing again does nothing.
  void close();

 private:
  struct State;  // the backend's handle and position
  State* state_ = nullptr;
  std::string path_;
};

// Looks at the entry at path without following a final link, through a
// handle opened on the entry itself (a folder too), and fails rather than
// answer without an identity: Windows' lstat falls back to the folder
// listing for an entry it cannot open, which has no file index, and two
// such entries would look like one. Errors: pathError "open" / "stat".
Result<FileInfo> identify(std::string_view path);

// ---- handles ----------------------------------------------------------------

// writeOnly is for a destination that may not be a file: a FIFO opened for
// writing waits for its reader, as a shell's redirection does.
enum class Access { read, readWrite, writeOnly };
// What to do about an existing or missing file, as CreateFileW's
// dispositions: openExisting fails when missing (notExist); openAlways
// creates when missing and never truncates; createNew fails when the name
// exists (exist), atomically; createAlways creates when missing and
// truncates an existing file to 0 bytes (O_CREAT|O_TRUNC, CREATE_ALWAYS).
// A truncated file keeps its permissions: perm applies only to a new one.
enum class Disposition { openExisting, openAlways, createNew, createAlways };

// There are no share modes: POSIX cannot refuse other processes' opens, so
// an open never fails because another process has the file open, and
// nothing here keeps writers out of a file this process reads.
struct OpenOptions {
  Access access = Access::read;
  Disposition disposition = Disposition::openExisting;
  uint32_t perm = 0600;       // for a file that is created
  bool noFollow = false;      // a final link is not followed (O_NOFOLLOW;
                              // FILE_FLAG_OPEN_REPARSE_POINT): opening a link fails
};

// An open file. Closing (explicitly or by the destructor) releases its
// lock, if it holds one. Movable, not copyable.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes, ignoring the error; call close() to see it

  bool isOpen() const { return handle_ != kNone; }
  // The path the file was opened with (used in messages).
  const std::string& path() const { return path_; }

  // Reads up to buf.size() bytes; 0 means the end. Errors: pathError "read".
  Result<size_t> read(std::span<char> buf);
  // The same at offset; several threads may read one file this way at
  // once. Where the file position is afterwards is unspecified (Windows
  // moves it).
  Result<size_t> readAt(std::span<char> buf, int64_t offset);
  // Writes all of data or fails. Errors: pathError "write".
  Error write(std::string_view data);
  // Flushes the file's content and metadata to stable storage
  // (fsync / FlushFileBuffers). Errors: pathError "sync".
  Error sync();
  // Starts writing bytes [offset, offset + length) of the file (length 0:
  // to its end) out to its disk, without waiting for it (sync_file_range
  // SYNC_FILE_RANGE_WRITE), for a caller that makes it durable later or
  // knows it will be written out soon anyway: the disk then works while
  // the caller does the rest. Advice only: nothing is reported, and
  // Windows does nothing.
  void startWritingOut(int64_t offset = 0, int64_t length = 0);
  // Sets the permission bits (fchmod). On Windows only the owner-write bit
  // counts: the read-only attribute is set exactly when 0200 is clear.
  Error chmod(uint32_t perm);
  // The entry of the open file (fstat / GetFileInformationByHandle).
  Result<FileInfo> stat() const;
  // Takes an exclusive lock on byte 0 without waiting: true when taken,
  // false when another handle (in this or any process) holds it. The lock
  // belongs to this handle and lives until it is closed; F_OFD_SETLK on
  // POSIX, LockFileEx(EXCLUSIVE|FAIL_IMMEDIATELY) on Windows.
  // Errors: pathError "lock".
  Result<bool> tryLock();
  // Closes the handle; the first close error is returned. A closed File
  // may be closed again (no error).
  Error close();

  // Removes the file that this handle has open from its folder; only for
  // a handle of openMoveSource. Windows deletes through the handle itself
  // (FileDispositionInfoEx with POSIX semantics, which also ignores the
  // read-only attribute; where that class is refused, the read-only
  // attribute is cleared and FileDispositionInfo is used), and the name
  // goes when the handle is closed. POSIX has no delete by handle: the
  // file is renamed aside in its folder (to a ".kiv-*.tmp" name) only when
  // the path still names the open file's (device, inode), and unlinked
  // there, unless writerWaiting() holds by then: it is then renamed back,
  // so that the writer gets the file at its path. Errors: pathError
  // "remove" (notExist when the path no longer names this file; the file
  // is then left alone; busy when a writer is waiting, the file back at
  // its path; when a new file took the path meanwhile, another error that
  // names where the file was kept).
  Error removeOpened();

  // For a handle of openMoveSource: whether another process has begun to
  // open the file for writing since it was opened (POSIX: its read lease
  // is being broken, or the system broke it when its lease-break time ran
  // out); that open waits until this handle is closed. Always false where
  // no lease could be had, and on Windows, where such an open fails.
  bool writerWaiting() const;

 private:
  friend Result<File> openFile(std::string_view path, const OpenOptions& opt);
  friend Result<File> openMoveSource(std::string_view path);
  friend Result<File> openUnnamed(std::string_view dir, uint32_t perm);
  friend Error linkUnnamed(const File& f, std::string_view path);
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;  // fd or HANDLE, owned by the backend
  std::string path_;
  bool leased_ = false;  // POSIX: openMoveSource took a read lease
};

// Opens or creates a file as opt says. Errors: pathError "open".
Result<File> openFile(std::string_view path, const OpenOptions& opt);

// The whole content of an existing file, links followed. Errors: pathError
// "open" (isNotExist when there is no such file) or "read"; a folder fails
// when it is read.
Result<std::string> readFile(std::string_view path);

// Opens an existing regular file for reading as the source of a move that
// must take the file exactly as it is. A final link is never followed.
// Windows: read and delete access, sharing read and delete only, so that
// no other process can open the file for writing or replace it while the
// handle is open, and an open fails when another process has it open for
// writing (busy). POSIX cannot refuse other opens; where the file system
// and the file's owner allow it, a read lease stands in: it is refused
// while any process has the file open for writing (busy), and while it is
// held another process's open for writing waits until this handle is
// closed (or the system's lease-break time runs out), which
// File::writerWaiting() tells. Where no lease can be had, only the
// caller's stamp checks see a writer.
// Errors: pathError "open": busy as above; notRegular for a link, another
// reparse point, a folder or anything else that is no regular file.
Result<File> openMoveSource(std::string_view path);

// Whether openUnnamed can exist here: on Linux, not on Windows.
inline constexpr bool kUnnamedFiles = !kWindows;
// Creates a regular file without a name in the folder dir, open for
// reading and writing, with permission bits perm (through the umask, as
// any creation): no other program sees it or can open it, and it is gone
// when its handle is closed or the process ends, unless linkUnnamed has
// named it (O_TMPFILE). Its path() is dir. Errors: pathError "open";
// notSupported where the kernel or the folder's file system has no such
// files, and always on Windows.
Result<File> openUnnamed(std::string_view dir, uint32_t perm);
// Gives a file of openUnnamed the name path on its file system, without
// ever replacing: exist when the name is taken. The file keeps it when the
// handle is closed; the name is durable once its folder is. Errors:
// pathError "link"; notSupported where this process may not name an open
// file (linkat AT_EMPTY_PATH needs a capability on older kernels, and the
// link in /proc/self/fd that stands in needs /proc).
Error linkUnnamed(const File& f, std::string_view path);
// How many files this process may have open at once: the soft limit of
// RLIMIT_NOFILE; Windows has no such limit (INT_MAX).
int openFileLimit();

// Writes an existing file's cached content to stable storage without
// changing the file; a final link is not followed. FlushFileBuffers needs
// write access, so Windows opens the file for reading and writing (a
// read-only file fails with permission); POSIX fsyncs a descriptor opened
// for reading. Errors: pathError "open" / "sync".
Error flushFile(std::string_view path);

// ---- names and folders -----------------------------------------------------

// Creates one folder (its parent must exist). Errors: pathError "mkdir"
// (exist when the name is taken by anything).
Error mkdir(std::string_view path, uint32_t perm);
// Makes the entries of a folder (creations, renames, removals in it)
// durable: fsync of the folder on POSIX; nothing on Windows, where every
// rename of this program is written through instead.
// Errors: pathError "open" / "sync".
Error syncDir(std::string_view path);

// Whether syncFileSystem exists here: on Linux, not on Windows (where a
// volume can be flushed only with administrator rights).
inline constexpr bool kSyncFileSystem = !kWindows;
// Makes everything written to the file system that holds path durable in
// one commit: the contents of its files and the entries of its folders
// (syncfs). Errors: pathError "open" / "sync"; on Windows always "sync"
// (not supported).
Error syncFileSystem(std::string_view path);

// The bytes that this user may still write to the file system that holds
// the folder path (statvfs f_bavail; GetDiskFreeSpaceExW's bytes available
// to the caller). Errors: pathError "stat".
Result<int64_t> freeSpace(std::string_view path);

// MoveFileExW's flags, which both backends honour.
inline constexpr uint32_t kMoveReplaceExisting = 0x1;
inline constexpr uint32_t kMoveWriteThrough = 0x8;

// Renames from to to on one volume (never copies). Without
// kMoveReplaceExisting the rename fails with exist when to exists
// (renameat2 RENAME_NOREPLACE on Linux; notSupported when the file system
// cannot do that atomically). With kMoveWriteThrough it returns only when
// the rename is on stable storage: POSIX has no write-through rename, so
// the backend fsyncs the destination's folder, and the source's folder when
// it differs. Across volumes: notSameDevice. Errors: pathError "rename"
// with both paths when nothing was renamed; when the rename took effect and
// only making it durable failed, syncDir's error (renameTookEffect tells
// the two apart).
Error rename(std::string_view from, std::string_view to, uint32_t flags);
// True for an error of rename that came after the rename had taken effect
// (the folder sync failed): the file is at its new name already.
bool renameTookEffect(const Error& err);

// A second name for an existing file (link / CreateHardLinkW).
// Errors: pathError "link" with both paths; exist when newPath exists;
// notSameDevice across volumes; notSupported where the file system has no
// hard links (Linux answers EPERM there, also for a file the caller may
// not link, which a caller handles the same way).
Error link(std::string_view existing, std::string_view newPath);

// A symbolic link at linkPath whose content is target (CreateSymbolicLinkW
// on Windows, which may need a privilege). Errors: pathError "symlink"
// with both paths.
Error symlink(std::string_view target, std::string_view linkPath);

// Removes a file or a link (never a folder). POSIX removes (and rename
// replaces) a name even while another process has the file open; Windows
// refuses unless every open handle shares delete access. Callers that need
// the file to stay put while they work must check its identity and stamp
// themselves. Errors: pathError "remove".
Error removeFile(std::string_view path);
// Removes an empty folder. Errors: pathError "remove".
Error removeDir(std::string_view path);
// Sets the permission bits of an entry, following links (see File::chmod
// for Windows). Errors: pathError "chmod".
Error chmod(std::string_view path, uint32_t perm);

// The path made absolute against the current folder, cleaned, links not
// resolved (GetFullPathNameW on Windows). Errors: pathError "getwd".
Result<std::string> absPath(std::string_view path);
// The absolute path with every link resolved (realpath /
// GetFinalPathNameByHandleW). Errors: pathError "realpath".
Result<std::string> realPath(std::string_view path);

// Creates a new, empty folder with a random name that starts with prefix
// inside dir (dir "" means the system's temporary folder), permissions
// 0700; returns its path. Errors: pathError "mkdir".
Result<std::string> makeTempDir(std::string_view dir, std::string_view prefix);

}  // namespace kiv::platform
