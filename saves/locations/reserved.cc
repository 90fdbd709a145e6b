/*
 * Gathers the folders and credentials files that saves must stay out of, and decides whether a
 * path falls under one of them. reservedDirs builds the list from the locations it can find,
 * inReserved scans that list for one path, and reservedIndex answers from a tree of path parts
 * built once. Both tests check the last name against the reserved file names first, and they must
 * keep giving equal answers.
 */
#include "saves/locations/reserved.h"

#include "localfs/desktop.h"
#include "localfs/durable.h"
#include "localfs/kept.h"
#include "localfs/locks.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "saves/locations/context.h"
#include "saves/locations/folder_finders.h"

namespace kiv {
namespace {

// Empty and relative paths are dropped. The resolved form is added because the walk tests logical
// and real paths alike: if /a/kiv links to /b/kiv, both are listed.
void addCandidate(std::vector<std::string>& out, std::string_view path) {
  if (path.empty() || !isAbsOn(nativeFlavour, path)) return;
  std::string cleaned = cleanOn(nativeFlavour, path);
  out.push_back(cleaned);
  auto real = platform::realPath(cleaned);
  if (real && *real != cleaned) out.push_back(*real);
}

// The names that are never save files wherever they are: the atomic
// writes' temporary files and the note of a kept copy.
bool reservedName(std::string_view last) { return localfs::isTempName(last) || last == localfs::kKeptNoteName; }

}  // namespace

std::vector<std::string> reservedDirs() {
  std::vector<std::string> out;
  if (auto lock = localfs::saveLockDir()) {
    addCandidate(out, *lock);
    if (auto roots = localfs::keptCopyRootsFor(*lock)) {
      for (const auto& root : *roots) addCandidate(out, root);
    } else {
      addCandidate(out, localfs::saveBackupsDirOf(*lock));
    }
  }
  if (auto state = saveStateRoot()) addCandidate(out, *state);
  if (auto creds = localfs::cliCredentialsPath()) addCandidate(out, *creds);
  if (auto config = platform::userConfigDir()) addCandidate(out, localfs::desktopCredentialsPathIn(*config));
  std::string local = dataLocalDirOn(nativeOSKey);
  if (!local.empty()) {
    addCandidate(out, localfs::desktopSessionsDirIn(local));
    addCandidate(out, localfs::desktopSavesyncDirIn(local));
    addCandidate(out, localfs::desktopSavedeclsDirIn(local));
  }
  return out;
}

bool inReserved(std::string_view path, const std::vector<std::string>& reserved, pathFlavour f) {
  std::string_view last;
  forEachPart(path, f, [&](std::string_view part) {
    last = part;
    return true;
  });
  if (reservedName(last)) return true;
  for (const auto& dir : reserved) {
    if (prefixEnd(path, dir, true, f)) return true;
  }
  return false;
}

namespace {
constexpr size_t kNone = static_cast<size_t>(-1);
}  // namespace

// Folders with the same leading parts share nodes: /a/b and /a/c give one root, one node a and two
// children marked as ends. A repeated folder only sets its mark again.
reservedIndex::reservedIndex(const std::vector<std::string>& folders, pathFlavour f) : flavour_(f) {
  nodes_.emplace_back();
  for (const auto& folder : folders) {
    splitPath p = pathParts(folder, f);
    size_t at = 0;
    auto descend = [&](std::string_view name) {
      size_t next = child(at, name);
      if (next == kNone) {
        // Nodes refer to each other by index because push_back may move them all; a reference held
        // across it would dangle.
        next = nodes_.size();
        nodes_.push_back(node{std::string(name), {}, false});
        nodes_[at].kids.push_back(next);
      }
      at = next;
    };
    descend(p.root);
    for (const auto& part : p.parts) descend(part);
    nodes_[at].end = true;
  }
}

size_t reservedIndex::child(size_t parent, std::string_view name) const {
  for (size_t k : nodes_[parent].kids) {
    if (eqName(nodes_[k].name, name, true)) return k;
  }
  return kNone;
}

bool reservedIndex::contains(std::string_view path) const {
  std::string_view last;
  forEachPart(path, flavour_, [&](std::string_view part) {
    last = part;
    return true;
  });
  if (reservedName(last)) return true;

  size_t restAt = 0;
  size_t at = child(0, rootText(path, flavour_, &restAt));
  if (at == kNone) return false;
  bool inside = nodes_[at].end;
  forEachPart(path.substr(restAt), flavour_, [&](std::string_view part) {
    // Also covers a listed root, known before any part is read. With /a/b listed, /a/b/c stops at
    // b, while /a/bc finds no child and stays outside.
    if (inside) return false;
    at = child(at, part);
    if (at == kNone) return false;
    inside = nodes_[at].end;
    return !inside;
  });
  return inside;
}

}  // namespace kiv
