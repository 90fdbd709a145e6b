// The save context: where the tokens of save path declarations point on
// one machine, and the naming rules built on it (archive names, destination
// keys). A context is data: the native one comes from the environment, and
// tests build others (a "windows" context over temporary folders, or one
// with Windows paths and the Windows path flavour).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "saves/locations/paths.h"

namespace kiv {

// One resolved token.
struct saveRoot {
  std::string id;    // the token without braces, e.g. "APPDATA"; never "USERPROFILE"
  std::string path;  // absolute, as the environment gives it (not cleaned or resolved)
  friend bool operator==(const saveRoot&, const saveRoot&) = default;
};

// A root that holds a path, and the parts of the path below it.
struct rootMatch {
  saveRoot root;
  std::vector<std::string> rest;
};

struct saveContext {
  std::string osKey;            // "windows" or "linux"
  std::vector<saveRoot> roots;  // only roots that resolve here; order breaks ties
  pathFlavour flavour = nativeFlavour;

  // Names compare with ASCII case folding exactly on "windows".
  bool foldCase() const { return osKey == "windows"; }

  // The first root with exactly this id, or nullptr.
  const saveRoot* findRoot(std::string_view id) const;

  // Among the roots that are a prefix of path with no ".." in the rest, the
  // one whose own path has the most components; on a tie the later root.
  std::optional<rootMatch> deepestRoot(std::string_view path) const;

  // The name of a local file in the cloud save archive: the root's id, "/"
  // and the parts below it joined with "/", spelled as in path. An
  // INSTALL_DIR root that holds the path is preferred, else deepestRoot.
  // nullopt when no root holds the path, the rest is empty, or a part is
  // ".." or not UTF-8.
  std::optional<std::string> archiveName(std::string_view path) const;

  // The key under which two destinations are the same file: the root, a
  // NUL and the parts joined with "/"; all of it Unicode lower-cased when
  // foldCase().
  std::string destKey(std::string_view path) const;
};

// The context of the running machine. Never fails: missing or relative
// folders simply give fewer roots.
//   windows: HOME (%USERPROFILE%), APPDATA, LOCALAPPDATA, DOCUMENTS (known
//            folder), SAVED_GAMES (HOME\Saved Games)
//   linux:   HOME, XDG_CONFIG_HOME ($HOME/.config by default),
//            XDG_DATA_HOME ($HOME/.local/share by default)
// INSTALL_DIR is never a root: this program has no install folder.
saveContext nativeSaveContext();

}  // namespace kiv
