// What a pull keeps of local progress: under the save-backups folder, in
// "_pull-<UTC time>/<slug>/", each file under its archive name on this
// computer (for example APPDATA/MyGame/save1.sav), with the note of what
// kept it (localfs/kept.h). A forced pull first copies every local save
// file that the restore replaces with other bytes; during the restore, any
// pull copies a file that a game changed meanwhile; after it, any pull
// moves there the local save files that the cloud save lacks. Everything
// kept is durable before the state records the pull, and kiv never deletes
// it.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "localfs/kept.h"
#include "platform/fs.h"
#include "saves/archive/scan.h"
#include "saves/locations/collect.h"

namespace kiv {

// The kept folder of one pull, made when the first file goes in: nothing is
// created (and root is not asked) for a pull that keeps nothing. The folder
// is new (see localfs::newKeptFolder) under the backup root that root
// gives.
class pullBackupFolder {
 public:
  using rootFunc = std::function<Result<std::string>()>;
  pullBackupFolder(rootFunc root, std::string slug, const Time& now)
      : root_(std::move(root)), slug_(std::move(slug)), now_(now) {}

  // The folder, created durably on the first call, its note naming why
  // (each reason noted once, before the first file kept for it).
  [[nodiscard]] Result<std::string> path(localfs::keptBy why);
  // The folder once path() made it, else "".
  const std::string& made() const { return folder_; }
  // A second new folder of the pull, made on the first call, its note
  // naming why: for a copy whose name the first folder holds already, so
  // that no copy kept there is ever replaced.
  [[nodiscard]] Result<std::string> second(localfs::keptBy why);

 private:
  rootFunc root_;
  std::string slug_;
  Time now_;
  std::string folder_;
  std::string second_;
  std::set<localfs::keptBy> noted_;
};

// Copies the destinations of plan that are regular files whose bytes
// differ from their member's; the number copied. Missing destinations and
// ones that aren't regular files (the restore replaces a link, it doesn't
// follow it) need no copy.
[[nodiscard]] Result<int> keepReplacedFiles(pullBackupFolder& folder, const saveScan& plan);

// Keeps a copy of the regular file at path, f's destination, which changed
// while the pull restored the save (a game wrote it after the plan was
// made), under f's archive name in folder; the folder it went into. Where
// that name is kept already (a forced pull's copy of the bytes before the
// game wrote, or an earlier change), the copy goes into the pull's second
// folder instead, so that the first folder's copy stays. The copy is
// durable when this returns.
[[nodiscard]] Result<std::string> keepChangedFile(pullBackupFolder& folder, const plannedFile& f,
                                                  std::string_view path);

// Moves each of files (names "/"-separated) into folder with exact moves
// (localfs/exact_move.h), stopping at the first failure: "move %s into %s:
// %w" with the file and the backup folder. The number moved.
[[nodiscard]] Result<int> moveIntoBackup(pullBackupFolder& folder, const std::vector<saveFile>& files);

// Removes the temporary files that killed pulls of slug left in their kept
// folders ("_pull-*/<slug>" under each of roots): a copy or a note that was
// being written. Only pulls of slug write there, and only under its app
// lock. Failures are left for the next pull.
void removeKeptTemps(const std::vector<std::string>& roots, std::string_view slug);

// Copies the regular file at path into folder under name (its parts, the
// file's name last), whole and durably, with the file's permission bits;
// the file's stamp when it was opened for the copy.
[[nodiscard]] Result<platform::stamp> keepCopyIn(std::string_view folder, std::string_view path,
                                                 const std::vector<std::string>& name);

}  // namespace kiv
