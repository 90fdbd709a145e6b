/*
 * Puts file content and folders in place so that a crash leaves either the old state or the new
 * one. Content flows from a Reader through copyAll into a temporary file, named by createTemp or
 * unnamed, which is flushed and then renamed or linked to its final name. The named path ends in
 * writeAtomicMode. The unnamed one goes from writeUnnamed to placeUnnamed or nameUnnamed. The
 * rename functions at the end differ in whether they replace a target and whether they write
 * through.
 */
#include "localfs/durable.h"

#include <string>

#include "base/config.h"
#include "base/format.h"
#include "base/path.h"
#include "localfs/longpath.h"
#include "platform/random.h"

namespace kiv::localfs {

// mkdirAllDurable flushes through this variable, so assigning another function here changes what
// it does after each mkdir.
PathOp syncDirForMkdir = syncDir;
PathOp syncDirForBackup = syncDir;
MoveOp renameOnlyForMove = renameOnly;
MoveOp moveNoReplaceForCopy = moveNoReplace;

namespace {

// Enough draws that only a folder we cannot create in ends the search.
constexpr int maxTempAttempts = 10000;
constexpr size_t copyBufferSize = 64 * 1024;

}  // namespace

// A read of 0 bytes is the only end marker. On an error the part already written stays in out, so
// the caller has to discard the file.
Error copyAll(const Reader& r, platform::File& out) {
  std::string buf(copyBufferSize, '\0');
  for (;;) {
    KIV_ASSIGN(size_t n, r(std::span<char>(buf.data(), buf.size())));
    if (n == 0) return {};
    KIV_TRY(out.write(std::string_view(buf.data(), n)));
  }
}

// Looks only at the length and the two ends; what lies between may be anything. madeByCreateTemp
// is the stricter test.
bool isTempName(std::string_view name) {
  return name.size() >= 10 && name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix);
}

// Accepts just what std::to_string prints for a uint32_t between prefix and suffix: "0" passes,
// "007" does not. Ten digits at most keep value far below the uint64_t limit, and the final
// comparison then refuses ten-digit numbers such as 4294967296.
bool madeByCreateTemp(std::string_view name) {
  if (!isTempName(name)) return false;
  std::string_view digits = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  return value <= UINT32_MAX;
}

namespace {

// A name that createTemp makes, drawn afresh, in dir.
std::string drawTempName(std::string_view dir) {
  return nativepath::join(dir, std::string(kTempPrefix) + std::to_string(platform::randomUint32()) +
                                   std::string(kTempSuffix));
}

}  // namespace

// createNew turns a name already in use into an error, so a collision draws another name, while
// any other error ends the loop at once. The interrupt guard moves into the result along with the
// open file.
Result<TempFile> createTemp(std::string_view dir, uint32_t perm) {
  platform::OpenOptions opt{platform::Access::readWrite, platform::Disposition::createNew, perm};
  Error last;
  for (int i = 0; i < maxTempAttempts; i++) {
    std::string path = drawTempName(dir);
    // Registered before it exists, so that no moment leaves it unwatched.
    platform::RemoveOnInterrupt guard(path);
    auto f = platform::openFile(path, opt);
    if (f) return TempFile{std::move(*f), std::move(path), std::move(guard)};
    last = f.error();
    if (!platform::isExist(last)) break;
  }
  return fail(last);
}

// Holds a view, not a copy, so the bytes must outlive the reader. Each call drops what it handed
// out: 10 bytes read through a 4-byte buffer give 4, 4, 2, then 0, which ends copyAll.
Reader bytesReader(std::string_view data) {
  return [data](std::span<char> buf) mutable -> Result<size_t> {
    size_t n = std::min(buf.size(), data.size());
    data.copy(buf.data(), n);
    data.remove_prefix(n);
    return n;
  };
}

// Keeps a reference, so file must stay alive and in place while the reader is used.
Reader fileReader(platform::File& file) {
  return [&file](std::span<char> buf) { return file.read(buf); };
}

Error writeAtomic(std::string_view dir, std::string_view name, std::string_view data) {
  return writeAtomicMode(dir, name, bytesReader(data), 0);
}

// Mode 0 skips the chmod and leaves the permissions createTemp gave. On success the file is closed
// and the caller owns the returned path, to rename or remove.
Result<std::string> writeTempMode(std::string_view dir, const Reader& r, uint32_t mode, tempFlush flush) {
  KIV_ASSIGN(TempFile tmp, createTemp(dir));
  Error err;
  if (mode != 0) err = tmp.file.chmod(mode);
  if (!err) err = copyAll(r, tmp.file);
  // The content must be on disk before the rename makes it the file's
  // content, or a crash could leave the new name over missing data. A
  // caller that flushes later has the disk start on it now.
  if (!err && flush == tempFlush::now) err = tmp.file.sync();
  if (!err && flush == tempFlush::byCaller) tmp.file.startWritingOut();
  // Runs after a failure too, but its error counts only if nothing failed earlier, so the first
  // cause is the one reported.
  Error closeErr = tmp.file.close();
  if (!err) err = closeErr;
  if (err) {
    platform::removeFile(tmp.path).ignore();
    return fail(err);
  }
  return tmp.path;
}

// Returned open, because until placeUnnamed gives it a name the handle is all that keeps the
// content. For the same reason a failure leaves nothing to remove.
Result<platform::File> writeUnnamed(std::string_view dir, const Reader& r, uint32_t mode, tempFlush flush) {
  KIV_ASSIGN(std::string d, longPath(dir));
  KIV_ASSIGN(platform::File f, platform::openUnnamed(d, 0600));
  Error err;
  if (mode != 0) err = f.chmod(mode);
  if (!err) err = copyAll(r, f);
  if (!err && flush == tempFlush::now) err = f.sync();
  if (!err && flush == tempFlush::byCaller) f.startWritingOut();
  if (err) return fail(err);  // closing the file drops it
  return f;
}

// A failed link returns before the close, so f stays open and can be tried under another name,
// which nameUnnamed relies on.
Error placeUnnamed(platform::File& f, std::string_view to) {
  KIV_ASSIGN(std::string t, longPath(to));
  KIV_TRY(platform::linkUnnamed(f, t));
  return f.close();
}

Result<std::string> nameUnnamed(platform::File& f, std::string_view dir) {
  Error last;
  for (int i = 0; i < maxTempAttempts; i++) {
    std::string path = drawTempName(dir);
    last = placeUnnamed(f, path);
    if (!last) return path;
    if (!platform::isExist(last)) break;
  }
  return fail(last);
}

Error writeAtomicMode(std::string_view dir, std::string_view name, const Reader& r, uint32_t mode) {
  KIV_ASSIGN(std::string tmp, writeTempMode(dir, r, mode));
  if (Error err = renameDurable(tmp, nativepath::join(dir, name))) {
    // Here the new content already stands under name and only its durability is in doubt. The
    // distinct error type tells callers so, and there is no temporary file left to remove.
    if (platform::renameTookEffect(err)) return makeError<notDurableError>(std::move(err));
    platform::removeFile(tmp).ignore();
    return err;
  }
  return {};
}

// A missing path, or a link (lstat does not follow it), gives 0644. The mask keeps the nine
// permission bits only: 04755 becomes 0755.
uint32_t restoredMode(std::string_view path) {
  auto fi = platform::lstat(path);
  if (!fi || !fi->isRegular()) return 0644;
  return fi->perm & 0777;
}

// Works from the top down, flushing each parent after its new entry. With only a present, a/b/c
// makes b and flushes a, then makes c and flushes b.
Error mkdirAllDurable(std::string_view path, uint32_t perm) {
  if (auto fi = platform::stat(path)) {
    if (fi->isDir()) return {};
    return errorf("refusing to use %s: %w", path, errNotRealDir);
  }
  std::string parent = nativepath::dir(path);
  // A path that is its own parent, such as the root, ends the recursion.
  if (parent != path) KIV_TRY(mkdirAllDurable(parent, perm));
  Error err = platform::mkdir(path, perm);
  if (!err) return syncDirForMkdir(parent);
  // Someone else created it between the look and the creation.
  if (platform::isExist(err)) return {};
  return err;
}

Error syncDir(std::string_view path) { return platform::syncDir(path); }

Error renameDurable(std::string_view from, std::string_view to) {
  KIV_ASSIGN(std::string f, longPath(from));
  KIV_ASSIGN(std::string t, longPath(to));
  return platform::rename(f, t, platform::kMoveReplaceExisting | platform::kMoveWriteThrough);
}

// Off Windows this does not write through, so a caller that needs the rename to last must flush
// the folder with syncDir.
Error renameReplacing(std::string_view from, std::string_view to) {
  KIV_ASSIGN(std::string f, longPath(from));
  KIV_ASSIGN(std::string t, longPath(to));
  // Windows folders have no flush of their own (syncDir does nothing there).
  return platform::rename(f, t, platform::kMoveReplaceExisting | (kWindows ? platform::kMoveWriteThrough : 0));
}

namespace {

// Flags must leave out kMoveReplaceExisting, or an existing target would be overwritten. A
// platform that can't refuse atomically is reported as errNoReplaceUnsupported, which callers can
// test for; the platform's own error survives only as text.
Error renameNoReplace(std::string_view from, std::string_view to, uint32_t flags) {
  KIV_ASSIGN(std::string f, longPath(from));
  KIV_ASSIGN(std::string t, longPath(to));
  Error err = platform::rename(f, t, flags);
  if (platform::isNotSupported(err)) return errorf("%w: %v", errNoReplaceUnsupported, err);
  return err;
}

}  // namespace

// Off Windows the flush is left to the caller, unlike in moveNoReplace, which asks for
// write-through everywhere.
Error renameNew(std::string_view from, std::string_view to) {
  return renameNoReplace(from, to, kWindows ? platform::kMoveWriteThrough : 0);
}

Error moveNoReplace(std::string_view from, std::string_view to) {
  return renameNoReplace(from, to, platform::kMoveWriteThrough);
}

Error renameOnly(std::string_view from, std::string_view to) { return moveNoReplace(from, to); }

}  // namespace kiv::localfs
