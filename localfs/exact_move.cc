#include "localfs/exact_move.h"

#include <cstdio>
#include <string>

#include "base/format.h"
#include "base/path.h"
#include "base/print.h"

namespace kiv::localfs {

PathOp flushExistingForMove = flushExisting;
MoveOp hardLinkForMove = [](std::string_view from, std::string_view to) {
  return platform::link(from, to);
};

namespace {

// The source's folder, once the source has gone from it. A failure here
// leaves at worst a source that comes back after a crash beside its
// durable copy: a duplicate, never a loss, so it is not reported.
void syncSourceDir(std::string_view src) { syncDir(nativepath::dir(src)).ignore(); }

// Takes back the copy or link made at dst for a move that was given up,
// when dst still is that file. A failure leaves a duplicate, never a loss.
void discardPlaced(std::string_view dst, const fileID& placed) {
  Result<platform::FileInfo> there = platform::identify(dst);
  if (!there || there->id != placed) return;
  if (platform::removeFile(dst)) return;
  syncDir(nativepath::dir(dst)).ignore();
}

}  // namespace

Result<stamp> stampOf(const platform::File& f) {
  KIV_ASSIGN(platform::FileInfo fi, f.stat());
  return fi.st;
}

Error exactSource::unchanged() const {
  KIV_ASSIGN(stamp now, stampOf(file_));
  return now == snap_ ? Error() : errSaveChanged;
}

Error exactSource::relinked() {
  KIV_ASSIGN(stamp now, stampOf(file_));
  if (now.size != snap_.size || now.write != snap_.write) return errSaveChanged;
  snap_.change = now.change;
  return {};
}

Error exactSource::remove() {
  KIV_TRY(unchanged());
  // notExist: the path no longer names the open file (POSIX, which deletes
  // by name); whether something else is there now is gone()'s question.
  // busy: a writer waits to open it, and it stays for that writer.
  if (Error err = file_.removeOpened(); err && !platform::isNotExist(err)) {
    return platform::isBusy(err) ? errSaveChanged : err;
  }
  return gone();
}

Error exactSource::gone() {
  file_.close().ignore();
  Result<platform::FileInfo> fi = platform::lstat(path_);
  if (fi) return errSaveChanged;
  if (platform::isNotExist(fi.error())) return {};
  return fi.error();
}

Result<exactSource> openExactSource(std::string_view path) {
  Result<platform::File> f = platform::openMoveSource(path);
  if (!f) {
    if (platform::isBusy(f.error())) return fail(errSaveChanged);
    if (platform::isNotRegular(f.error())) return fail(errorf("%s: %w", path, errFolderChanged));
    return fail(f.error());
  }
  KIV_ASSIGN(stamp st, stampOf(*f));
  return exactSource(std::move(*f), std::string(path), st);
}

Result<fileID> dirIdentity(std::string_view path) {
  KIV_ASSIGN(platform::FileInfo fi, platform::identify(path));
  if (!fi.isDir()) return fail(errorf("%s: %w", path, errNotRealDir));
  return fi.id;
}

bool linkUnsupported(const Error& err) {
  return platform::isNotSameDevice(err) || platform::isNotSupported(err);
}

Error flushExisting(std::string_view path) {
  Error err = platform::flushFile(path);
  if (!err || !platform::isPermission(err)) return err;
  Result<platform::FileInfo> fi = platform::lstat(path);
  if (!fi || !fi->isRegular() || (fi->perm & 0200)) return err;
  if (Error clear = platform::chmod(path, fi->perm | 0200)) {
    return errorf("%w (clearing its read-only attribute: %v)", err, clear);
  }
  Error flushed = platform::flushFile(path);
  if (Error restore = platform::chmod(path, fi->perm)) {
    printErr(sprintf("warning: could not make %s read-only again: %v\n", path, restore));
  }
  return flushed;
}

Error moveFile(std::string_view src, std::string_view dst, const placedFunc& placed) {
  if (platform::lstat(dst)) return platform::existsError("move", dst);
  if (Error err = flushExistingForMove(src)) {
    // Not ours to flush (or to rename, most likely): a copy needs reading
    // only.
    if (platform::isPermission(err)) return copyThenRemove(src, dst, placed);
    return errorf("flush %s: %w", src, err);
  }
  Error err = renameOnlyForMove(src, dst);
  if (!err) {
    KIV_TRY(placed());
    syncSourceDir(src);
    return {};
  }
  if (platform::renameTookEffect(err)) {
    // The file is at dst already: a copy would find no source, and
    // reporting a failed move would hide where the file went.
    if (Error perr = placed()) return perr;
    return errorf("%s was moved to %s, but the move isn't durable: %w", src, dst, err);
  }
  if (is(err, errNoReplaceUnsupported)) {
    Error linkErr = linkExact(src, dst, placed);
    if (!is(linkErr, errHardLinkUnsupported)) return linkErr;
    return copyThenRemove(src, dst, placed);
  }
  if (platform::isExist(err)) return err;
  Error copyErr = copyThenRemove(src, dst, placed);
  if (!copyErr) return {};
  if (platform::isExist(copyErr) || is(copyErr, errSaveChanged)) return copyErr;
  return errorf("%v (copy: %v)", err, copyErr);
}

Error linkExact(std::string_view src, std::string_view dst, const placedFunc& placed) {
  KIV_ASSIGN(exactSource s, openExactSource(src));
  if (Error err = hardLinkForMove(src, dst)) {
    if (!platform::isExist(err) && linkUnsupported(err)) {
      return errorf("%w: %v", errHardLinkUnsupported, err);
    }
    return err;
  }
  KIV_ASSIGN(platform::FileInfo mine, s.file().stat());
  KIV_ASSIGN(platform::FileInfo there, platform::identify(dst));
  // Another file at src between the open and the link: dst is a name of
  // that one, and the opened source stays where it is.
  Error err = mine.id == there.id ? s.relinked() : errSaveChanged;
  KIV_TRY(placed());
  KIV_TRY(err);
  if (Error rerr = s.remove()) {
    // dst is a second name of the source, which is back at its own path
    // for a writer that waits to open it: the move is given up. (A source
    // kept under another name, as removeOpened says, keeps its copy too.)
    if (is(rerr, errSaveChanged) && s.writerWaiting()) discardPlaced(dst, mine.id);
    return rerr;
  }
  syncSourceDir(src);
  return {};
}

Error copyThenRemove(std::string_view src, std::string_view dst, const placedFunc& placed) {
  KIV_ASSIGN(exactSource s, openExactSource(src));
  KIV_ASSIGN(TempFile tmp, createTemp(nativepath::dir(dst)));
  Error err = copyAll(fileReader(s.file()), tmp.file);
  // The copy must be on disk before it takes dst's name, or a crash could
  // leave the name over missing data once the source is gone.
  if (!err) err = tmp.file.sync();
  Result<platform::FileInfo> copied = tmp.file.stat();
  if (!err && !copied) err = copied.error();
  Error closeErr = tmp.file.close();
  if (!err) err = closeErr;
  // A game that began to open the source for writing waits for it: the
  // sooner the move gives up, the shorter its wait.
  if (!err && s.writerWaiting()) err = errSaveChanged;
  if (!err) err = moveNoReplaceForCopy(tmp.path, dst);
  if (err) {
    platform::removeFile(tmp.path).ignore();
    return err;
  }
  KIV_TRY(placed());
  if (Error rerr = s.remove()) {
    if (is(rerr, errSaveChanged) && s.writerWaiting()) discardPlaced(dst, copied->id);
    return rerr;
  }
  syncSourceDir(src);
  return {};
}

identicalResult removeIfIdentical(std::string_view src, std::string_view dst,
                                  const placedFunc& placed) {
  Result<platform::FileInfo> there = platform::lstat(dst);
  if (!there) return {false, there.error()};
  if (!there->isRegular()) return {};
  Result<exactSource> s = openExactSource(src);
  if (!s) return {false, s.error()};
  Result<platform::FileInfo> mine = s->file().stat();
  if (!mine) return {false, mine.error()};
  if (mine->size != there->size) return {};
  Result<Digest> a = sha256Of(fileReader(s->file()));
  if (!a) return {false, a.error()};
  Result<platform::File> other = platform::openFile(dst, platform::OpenOptions{});
  if (!other) return {false, other.error()};
  Result<Digest> b = sha256Of(fileReader(*other));
  other->close().ignore();
  if (!b) return {false, b.error()};
  if (*a != *b) return {};
  if (Error err = placed()) return {true, err};
  if (Error err = s->remove()) return {true, err};
  syncSourceDir(src);
  return {true, {}};
}

Result<Digest> sha256Of(const Reader& r) {
  Sha256 h;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    KIV_ASSIGN(size_t n, r(std::span<char>(buf.data(), buf.size())));
    if (n == 0) return h.finish();
    h.update(buf.data(), n);
  }
}

}  // namespace kiv::localfs
