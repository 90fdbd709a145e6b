// Reserved folders: the folders that belong to this program or to its
// desktop sibling (locks, backups, sync state, credentials, sessions). They
// are never read as save data and never written by a restore.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "saves/locations/paths.h"

namespace kiv {

// The reserved folders of this machine, absolute and cleaned, each followed
// by its link-resolved form when that differs. In order: the lock folder;
// the backup root of kept copies and the former one beside the lock folder
// (localfs/kept.h); the sync state root; the credentials files
// of this program and of the desktop application, and the desktop sessions
// folder; the desktop application's "savesync" and "savedecls" folders.
// Folders that can't be determined here are left out.
std::vector<std::string> reservedDirs();

// True when path's last element is a temporary file of the atomic writes
// (".kiv-*.tmp", at least ten bytes) or the note of a kept copy, or when path is a listed folder or
// lies inside one. Folders are compared with ASCII case folding on every OS.
bool inReserved(std::string_view path, const std::vector<std::string>& reserved,
                pathFlavour f = nativeFlavour);

// The same test prepared for many paths: the folders as a tree of parts,
// so that a path is read once whatever the number of folders.
// contains(path) == inReserved(path, folders, f).
class reservedIndex {
 public:
  explicit reservedIndex(const std::vector<std::string>& folders, pathFlavour f = nativeFlavour);
  bool contains(std::string_view path) const;

 private:
  struct node {
    std::string name;          // a part; below the top, the root as pathParts spells it
    std::vector<size_t> kids;  // indexes into nodes_
    bool end = false;          // a listed folder ends here
  };
  size_t child(size_t parent, std::string_view name) const;
  std::vector<node> nodes_;  // nodes_[0] is the top
  pathFlavour flavour_;
};

}  // namespace kiv
