// Durable files: every file the cloud-save machinery writes goes into a
// fresh temporary file in the destination's folder, is flushed and closed,
// and only then renamed over the destination with a durable rename. A
// reader finds the complete old file or the complete new one; a crash at
// any point leaves at most a ".kiv-*.tmp" file beside it.
//
// Errors are the platform's path errors (platform/fs.h) unless a message is
// given below.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/interrupt.h"

namespace kiv::localfs {

// "not a real directory": a non-folder (or a link or junction) where a real
// folder is needed. Callers wrap it as "refusing to use %s: %w".
inline const Error errNotRealDir = newError("not a real directory");
// "no-replace rename unsupported": the platform cannot rename without
// replacing (a POSIX file system without RENAME_NOREPLACE).
inline const Error errNoReplaceUnsupported = newError("no-replace rename unsupported");

// The error of a durable write whose rename took effect but whose folder
// flush then failed: the destination already holds the new bytes, which a
// power cut might still undo. Its message is the cause's.
struct notDurableError : ErrorInfo {
  Error err;
  explicit notDurableError(Error e) : err(std::move(e)) {}
  std::string message() const override { return err.message(); }
  const Error* cause() const override { return &err; }
};

// ---- temporary files --------------------------------------------------------

inline constexpr std::string_view kTempPrefix = ".kiv-";
inline constexpr std::string_view kTempSuffix = ".tmp";
// True for a name of the temporary-file pattern ".kiv-*.tmp" (at least 10
// bytes long). Such a name is never a save file.
bool isTempName(std::string_view name);

// True exactly for the names that createTemp makes: ".kiv-", a decimal
// uint32 without leading zeros, ".tmp". A file of such a name in a folder
// kiv writes into is one of kiv's own leftovers.
bool madeByCreateTemp(std::string_view name);

struct TempFile {
  platform::File file;  // open for reading and writing
  std::string path;     // dir joined with the name
  // Removes the file if the process is interrupted while this lives
  // (platform/interrupt.h); destroy it, or release() it, after the file
  // has been renamed or removed.
  platform::RemoveOnInterrupt guard;
};
// Creates ".kiv-<decimal random uint32>.tmp" exclusively in dir (another
// number is drawn while the name exists), with permissions perm (through
// the umask, as any creation).
Result<TempFile> createTemp(std::string_view dir, uint32_t perm = 0600);

// ---- writes -------------------------------------------------------------------

// A source of bytes: fills buf and returns the number of bytes given, 0 at
// the end, or an error.
using Reader = std::function<Result<size_t>(std::span<char> buf)>;
// A Reader over bytes that must outlive it.
Reader bytesReader(std::string_view data);
// A Reader over an open file that must outlive it.
Reader fileReader(platform::File& file);

// Writes everything from r to out, in pieces of 64 KiB.
Error copyAll(const Reader& r, platform::File& out);

// writeAtomicMode(dir, name, bytesReader(data), 0).
Error writeAtomic(std::string_view dir, std::string_view name, std::string_view data);

// Writes everything from r to dir joined with name: temporary file; mode
// set (unless 0); copy; flush; close; renameDurable over the destination.
// On any failure before the rename the temporary file is removed, the
// destination keeps its old content, and the first error is returned; a
// failure after it is a notDurableError. The destination itself is
// never opened for writing. mode 0 leaves the file as created (0600); on
// Windows a mode only sets the read-only attribute (when 0200 is clear).
Error writeAtomicMode(std::string_view dir, std::string_view name, const Reader& r,
                      uint32_t mode);

// The first half of writeAtomicMode, for callers that rename many files
// together: a new temporary file in dir with everything from r, its mode
// set (unless 0), flushed (unless the caller flushes the whole file system
// with platform::syncFileSystem before the rename) and closed; its path. On
// failure nothing is left.
enum class tempFlush { now, byCaller };
Result<std::string> writeTempMode(std::string_view dir, const Reader& r, uint32_t mode,
                                  tempFlush flush = tempFlush::now);

// writeTempMode into a file without a name in dir (platform::openUnnamed),
// returned still open: placeUnnamed gives it its name, and until then a
// failure, an interruption or a crash leaves nothing behind. Errors as
// writeTempMode's; notSupported (platform::isNotSupported) where such files
// can't be made here, the caller then writes a temporary file instead.
Result<platform::File> writeUnnamed(std::string_view dir, const Reader& r, uint32_t mode,
                                    tempFlush flush = tempFlush::now);
// Gives a file of writeUnnamed its name to, without replacing (the
// platform's "exists" error when to exists; notSupported where this
// process can't name an open file), and closes it.
Error placeUnnamed(platform::File& f, std::string_view to);
// Gives a file of writeUnnamed the name of a temporary file in dir, as
// createTemp draws it, and closes it; the path. For a file whose
// destination turned out to be taken after all: the temporary file is then
// renamed over it.
Result<std::string> nameUnnamed(platform::File& f, std::string_view dir);

// The permission bits for the replacement of the file at path: its own
// (mode & 0777) when it is a regular file (looked at without following a
// link), else 0644 (missing, folder, link, device, ...).
uint32_t restoredMode(std::string_view path);

// ---- folders and renames ----------------------------------------------------

// Creates path and its missing parents with perm, making each new entry
// durable (syncDir of its parent through syncDirForMkdir). An existing
// folder (links followed) is success; an existing non-folder fails with
// "refusing to use %s: %w" (that entry's path, errNotRealDir); a folder
// created meanwhile by someone else is success.
Error mkdirAllDurable(std::string_view path, uint32_t perm);

// Makes a folder's entries durable: fsync of the folder on POSIX, nothing
// on Windows (its renames are written through).
Error syncDir(std::string_view path);

// Renames from over to, replacing an existing to atomically, and returns
// once the rename is durable (MoveFileExW REPLACE_EXISTING|WRITE_THROUGH;
// rename plus fsync of both folders on POSIX). Both paths go through
// longPath first.
Error renameDurable(std::string_view from, std::string_view to);

// renameDurable for a batch of renames into the same folders: on POSIX the
// folder is not flushed here, and the caller makes the renames durable with
// one syncDir per folder afterwards; Windows writes each rename through.
Error renameReplacing(std::string_view from, std::string_view to);

// renameReplacing without replacing: fails with the platform's "exists"
// error when to exists, and with errNoReplaceUnsupported (wrapping the
// platform error) where the file system cannot refuse to replace.
Error renameNew(std::string_view from, std::string_view to);

// The same without replacing: fails with the platform's "exists" error
// when to exists, with "not same device" across volumes (nothing is
// copied), and with errNoReplaceUnsupported (wrapping the platform error)
// where the file system cannot refuse to replace.
Error moveNoReplace(std::string_view from, std::string_view to);

// moveNoReplace; the first thing a file move tries.
Error renameOnly(std::string_view from, std::string_view to);

// ---- replaceable operation slots -------------------------------------------
// Program-wide function values initialised to the operations above; nothing
// in the program reassigns them (tests may, to inject failures).
using PathOp = std::function<Error(std::string_view path)>;
using MoveOp = std::function<Error(std::string_view from, std::string_view to)>;
extern PathOp syncDirForMkdir;      // mkdirAllDurable's syncDir
extern PathOp syncDirForBackup;     // the backup-folder flushing of the switch
extern MoveOp renameOnlyForMove;    // moveFile's renameOnly
extern MoveOp moveNoReplaceForCopy; // copyThenRemove's and the backup probe's moveNoReplace

}  // namespace kiv::localfs
