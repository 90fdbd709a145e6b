// Exact file moves: a save file is moved out of a game's folder without
// ever being lost or mixed up while the game, the desktop application or
// the user touches it. Where the file itself can be renamed it moves whole
// in one step; otherwise its bytes reach the destination complete and
// durable before the source goes, the source must not change from the
// moment it is opened until it is removed, and it is removed as the very
// file whose state was compared, so that a file that appeared at its path
// meanwhile is never deleted.
//
// The destination of every move must not exist; an existing one gives the
// platform's "already exists" path error (platform::isExist) and the caller
// decides (compare with removeIfIdentical, try another name).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sha256.h"
#include "localfs/durable.h"
#include "platform/fs.h"

namespace kiv::localfs {

using platform::fileID;
using platform::stamp;

inline const Error errSaveChanged = newError("a save changed during the switch; run it again");
inline const Error errFolderChanged =
    newError("its folder changed since the switch listed it; nothing was moved from it");
inline const Error errHardLinkUnsupported = newError("hard link unsupported");

// The stamp (size, write and change time) of an open file.
Result<stamp> stampOf(const platform::File& f);

// A move source opened once (platform::openMoveSource: writers refused on
// Windows, a read lease where POSIX gives one) and pinned to its stamp at
// that moment. Movable, not copyable; destroying it closes the file.
class exactSource {
 public:
  exactSource(platform::File f, std::string path, stamp snap)
      : file_(std::move(f)), path_(std::move(path)), snap_(snap) {}

  // The open file; reads, stats and the like act on it.
  platform::File& file() { return file_; }
  // The path as the caller gave it.
  const std::string& path() const { return path_; }
  // The stamp taken right after opening.
  const stamp& snap() const { return snap_; }

  // Success when the open file's stamp still equals snap(), else
  // errSaveChanged.
  [[nodiscard]] Error unchanged() const;
  // unchanged(), then removes the open file through its handle (never a
  // file that took its name), then gone(). errSaveChanged when the source
  // changed or something is at its path again; nothing is removed when it
  // changed. errSaveChanged too when another process began to open it for
  // writing (writerWaiting()): the file stays at its path, and that open
  // goes on once this source is closed.
  [[nodiscard]] Error remove();
  // Whether another process waits to open the file for writing (see
  // platform::File::writerWaiting); a move then gives up.
  bool writerWaiting() const { return file_.writerWaiting(); }
  // Closes the file (which completes a delete by handle) and looks at the
  // path: success when nothing is there, errSaveChanged when something is,
  // or the error of looking.
  [[nodiscard]] Error gone();

  // A hard link made to the file moves its change time (the link count is
  // part of what it stamps): success when size and write time still equal
  // snap(), and snap() then takes the new change time; else
  // errSaveChanged.
  [[nodiscard]] Error relinked();

 private:
  platform::File file_;
  std::string path_;
  stamp snap_;
};

// Opens path as an exact move source. A source that another process has
// open for writing gives errSaveChanged; a link, folder or other non-file
// "<path>: <errFolderChanged>"; other failures the platform's "open" error.
Result<exactSource> openExactSource(std::string_view path);

// The identity of a real folder, never of a link or junction to one
// ("<path>: not a real directory", errNotRealDir) and never a made-up zero
// identity. It stays the same when the folder is renamed.
Result<fileID> dirIdentity(std::string_view path);

// True for a link error that means no hard link can be made here: across
// volumes, or a file system without hard links (Linux answers EPERM).
bool linkUnsupported(const Error& err);

// Writes an existing file's cached content to disk. A read-only file whose
// flush needs write access (Windows) has its read-only attribute cleared
// for the flush and set again afterwards; a failure to set it again only
// prints "warning: could not make %s read-only again: %v". Errors: the
// platform's, or "%w (clearing its read-only attribute: %v)".
Error flushExisting(std::string_view path);

// Called once the destination holds the file, and (except after a rename)
// before the source is removed; its error stops the operation and is
// returned. The switch passes one that makes the backup folders durable.
using placedFunc = std::function<Error()>;

// Moves src to dst (which must not exist): a rename where one is possible
// (flushed first, so that the moved file's content is on disk), else a
// hard link and removal of the source, else copyThenRemove. A rename that
// took effect is never followed by a copy; when only making it durable
// failed, that is the error. Errors: "already exists" for dst; "flush %s:
// %w"; the copy's errSaveChanged; "%v (copy: %v)" when the rename and then
// the copy failed.
Error moveFile(std::string_view src, std::string_view dst, const placedFunc& placed);

// Opens src exactly, links dst to it, checks that dst is that very file
// (else errSaveChanged, after placed(), and src stays), then placed() and
// the removal of src. A writer waiting to open src gives errSaveChanged,
// and dst goes again. Errors: "already exists"; "%w: %v" with
// errHardLinkUnsupported where linkUnsupported holds.
Error linkExact(std::string_view src, std::string_view dst, const placedFunc& placed);

// Opens src exactly, copies it into a ".kiv-*.tmp" file beside dst, flushes
// it and renames it to dst without replacing, then placed() and the
// removal of src (errSaveChanged when src changed meanwhile: the copy
// stays at dst and src stays as well). When another process begins to
// open src for writing meanwhile, the move is given up (errSaveChanged):
// src stays at its path for that writer, and the copy goes. A failure
// before dst was placed removes the temporary file.
Error copyThenRemove(std::string_view src, std::string_view dst, const placedFunc& placed);

// Whether src's bytes already sit at dst (a regular file), and what went
// wrong. identical is true once the digests were found equal, even when
// placed() or the removal of src then failed (err says which).
struct identicalResult {
  bool identical = false;
  Error err;
};
// For a dst that exists: when it holds exactly src's bytes, placed() and
// the removal of src. Different bytes, or a dst that is no regular file:
// {false, no error}, and nothing is touched.
[[nodiscard]] identicalResult removeIfIdentical(std::string_view src, std::string_view dst,
                                                const placedFunc& placed);

// The SHA-256 of everything r gives, to its end.
Result<Digest> sha256Of(const Reader& r);

// ---- replaceable operation slots -------------------------------------------
// Besides renameOnlyForMove and moveNoReplaceForCopy (localfs/durable.h):
extern PathOp flushExistingForMove;  // moveFile's flushExisting
extern MoveOp hardLinkForMove;       // linkExact's hard link (platform::link)

}  // namespace kiv::localfs
