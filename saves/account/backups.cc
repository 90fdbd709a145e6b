/*
 * Moves a switch's save files into its backup folder, syncing folders as it goes so that the
 * result survives a crash. One file goes through moveAside, which has verifySource confirm the
 * source folder, syncs the backup folders, and then takes the first backup name that is free or
 * already holds the same bytes. The other entry points work on whole folders: one probes the
 * backup root, one clears temporary files and one syncs a switch's tree. Apart from the
 * replaceable flush hook they share no state, so a repeated run goes by what it finds on disk.
 */
#include "saves/account/backups.h"

#include <string>

#include "base/format.h"
#include "base/path.h"
#include "base/unicode_lower.h"
#include "localfs/durable.h"
#include "localfs/exact_move.h"
#include "platform/fs.h"
#include "saves/locations/realdirs.h"

namespace kiv {

backupFlushOp flushBackupForMove = flushBackup;

namespace {

Error unsafeBackups(std::string_view folder, Error cause) {
  return wrapError(
      sprintf("kiv can't make safe backups on %s; move the kiv state folder to another drive", folder),
      std::move(cause));
}

// Post-order: a folder's entries are durable before the folder that names
// them.
Error syncTree(const std::string& folder) {
  KIV_ASSIGN(std::vector<platform::DirEntry> entries, platform::readDir(folder));
  for (const platform::DirEntry& e : entries) {
    if (e.type == platform::FileType::directory) KIV_TRY(syncTree(nativepath::join(folder, e.name)));
  }
  return localfs::syncDirForBackup(folder);
}

// Deletes the temporary files below folder; a folder that is missing or
// vanishes is skipped.
Error removeTemps(const std::string& folder) {
  Result<std::vector<platform::DirEntry>> entries = platform::readDir(folder);
  // An unreadable folder stops the cleanup with its error; only a folder that doesn't exist counts
  // as having nothing to clean.
  if (!entries) return platform::isNotExist(entries.error()) ? Error() : entries.error();
  bool removed = false;
  for (const platform::DirEntry& e : *entries) {
    std::string path = nativepath::join(folder, e.name);
    if (e.type == platform::FileType::directory) {
      KIV_TRY(removeTemps(path));
    } else if (e.type == platform::FileType::regular && localfs::isTempName(e.name)) {
      Error err = platform::removeFile(path);
      if (err && !platform::isNotExist(err)) return err;
      removed = true;
    }
  }
  // Each call syncs its own folder once, after all its deletions, and skips the sync when it
  // deleted nothing.
  return removed ? localfs::syncDir(folder) : Error();
}

}  // namespace

Error verifySource(const switchMove& m) {
  Result<std::string> folder = existingRealDirs(m.root, m.relDir);
  if (!folder) return errorf("%s: %w", m.src, folder.error());
  // An empty result from the walk counts as a changed folder, as does a path that differs by more
  // than case. The identity check below then catches another folder put in place under the same
  // name.
  bool trusted = !folder->empty() && unicodeLower(*folder) == unicodeLower(nativepath::dir(m.src));
  if (trusted) {
    Result<localfs::fileID> id = localfs::dirIdentity(*folder);
    trusted = id && *id == m.dirID;
  }
  if (!trusted) return errorf("%s: %w", m.src, localfs::errFolderChanged);
  return {};
}

Error moveAside(const switchMove& m) {
  KIV_TRY(verifySource(m));
  Result<platform::FileInfo> fi = platform::lstat(m.src);
  if (!fi) return platform::isNotExist(fi.error()) ? Error() : fi.error();
  if (!fi->isRegular()) return errorf("%s: %w", m.src, localfs::errFolderChanged);
  std::string folder = nativepath::dir(m.dst);
  KIV_TRY(localfs::mkdirAllDurable(folder, 0700));
  // The backup folders must be durable before the file leaves its source: otherwise a crash could
  // keep the removal and lose the folder that holds the backup.
  if (Error err = syncBackupChain(folder, m.top)) {
    return errorf("the backup folder %s can't be made durable, so %s stays: %w", folder, m.src, err);
  }
  std::string candidate = m.dst;
  // The first try uses m.dst itself. If that name holds other bytes the next tries are
  // "save.sav~1", then "save.sav~2", and so on, with no upper limit.
  for (int n = 1;; n++) {
    Error err = localfs::moveFile(m.src, candidate, [&] { return syncBackupChain(nativepath::dir(candidate), m.top); });
    if (!err) return {};
    if (!platform::isExist(err)) return errorf("move %s: %w", m.src, err);
    // The name is taken, perhaps by a run cut off before it synced. If the bytes match, removing
    // the source leaves this backup as the remaining copy, so it gets flushed as well.
    localfs::identicalResult r = localfs::removeIfIdentical(m.src, candidate, [&]() -> Error {
      if (Error ferr = flushBackupForMove(candidate, m.top)) {
        return errorf("the backup %s can't be made durable, so %s stays: %w", candidate, m.src, ferr);
      }
      return {};
    });
    if (r.err) return r.err;
    if (r.identical) return {};
    candidate = m.dst + "~" + std::to_string(n);
  }
}

Error flushBackup(std::string_view path, std::string_view top) {
  KIV_TRY(localfs::flushExisting(path));
  return syncBackupChain(nativepath::dir(path), top);
}

Error syncBackupChain(std::string_view folder, std::string_view top) {
  std::string backupRoot = nativepath::dir(top);
  std::string at = nativepath::clean(folder);
  // With top "/s/save-backups/_switch-X" and folder "/s/save-backups/_switch-X/g" this syncs g,
  // _switch-X and save-backups, then stops. A volume root is its own parent, which ends the loop
  // for a folder outside the backup root.
  for (;;) {
    KIV_TRY(localfs::syncDirForBackup(at));
    if (at == backupRoot) return {};
    std::string parent = nativepath::dir(at);
    if (parent == at) return {};
    at = std::move(parent);
  }
}

Error syncBackupTree(std::string_view top) {
  Result<platform::FileInfo> fi = platform::lstat(top);
  if (!fi) return platform::isNotExist(fi.error()) ? Error() : fi.error();
  KIV_TRY(syncTree(std::string(top)));
  // The switch folder's own name is an entry of its parent, so the parent is synced last.
  return localfs::syncDirForBackup(nativepath::dir(top));
}

namespace {

// The probe files that a killed probe left in folder: its temporary file,
// and the name it renames that to.
void removeProbeLeftovers(std::string_view folder) {
  constexpr std::string_view probeSuffix = ".probe.tmp";
  Result<std::vector<platform::DirEntry>> entries = platform::readDir(folder);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    std::string_view name = e.name;
    // Stripping the suffix lets one test recognise both names a probe uses; files that createTemp
    // didn't name are left alone.
    if (name.ends_with(probeSuffix)) name.remove_suffix(probeSuffix.size());
    if (e.type != platform::FileType::regular || !localfs::madeByCreateTemp(name)) continue;
    platform::removeFile(nativepath::join(folder, e.name)).ignore();  // the next probe tries again
  }
}

}  // namespace

Error probeBackupRoot(std::string_view folder) {
  if (Error err = localfs::mkdirAllDurable(folder, 0700)) return unsafeBackups(folder, err);
  removeProbeLeftovers(folder);
  Result<localfs::TempFile> tmp = localfs::createTemp(folder);
  if (!tmp) return unsafeBackups(folder, tmp.error());
  tmp->file.close().ignore();
  std::string probe = tmp->path + ".probe.tmp";
  if (Error err = localfs::moveNoReplaceForCopy(tmp->path, probe)) {
    // Either name may exist after a failed move, so both are removed and the move's own error is
    // the one reported.
    platform::removeFile(tmp->path).ignore();
    platform::removeFile(probe).ignore();
    return unsafeBackups(folder, err);
  }
  if (Error err = platform::removeFile(probe); err && !platform::isNotExist(err)) {
    return unsafeBackups(folder, err);
  }
  platform::removeFile(tmp->path).ignore();
  return {};
}

Error removeSwitchTemps(std::string_view top) {
  if (Error err = removeTemps(std::string(top))) return errorf("clean up the switch's temp files: %w", err);
  return {};
}

}  // namespace kiv
