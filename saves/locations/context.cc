/*
 * Resolves the running machine's folders into a list of named roots and matches paths against that
 * list. nativeSaveContext adds the roots in a fixed order, which matters because deepestRootAt
 * gives a tie to the later one. Both deepestRoot and archiveName work from a root and a byte
 * offset, and cut only what follows the offset into parts. destKey uses no roots, only the flavour
 * and foldCase().
 */
#include "saves/locations/context.h"

#include <algorithm>

#include "base/format.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "saves/locations/folder_finders.h"

namespace kiv {
namespace {

// True when a part of text (a rest of parts) is "..".
bool hasDotDot(std::string_view text, pathFlavour f) {
  bool found = false;
  // found is overwritten for each part, so the walk has to end at the first ".."; returning false
  // ends it.
  forEachPart(text, f, [&](std::string_view part) {
    found = part == "..";
    return !found;
  });
  return found;
}

std::string joinSlash(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Drops empty and relative paths, so callers can pass a failed lookup as an empty string.
void addRoot(saveContext& ctx, std::string id, std::string path) {
  if (!path.empty() && isAbsOn(ctx.flavour, path)) ctx.roots.push_back({std::move(id), std::move(path)});
}

std::string homeOrEmpty() {
  auto home = platform::homeDir();
  return home ? *home : std::string();
}

}  // namespace

const saveRoot* saveContext::findRoot(std::string_view id) const {
  for (const auto& r : roots) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

namespace {

// A root that holds a path, with the offset of the rest in that path.
struct rootAt {
  // Null means no root matched. Otherwise it points into ctx.roots and holds only while that
  // vector is unchanged.
  const saveRoot* root = nullptr;
  size_t rest = 0;
};

rootAt deepestRootAt(const saveContext& ctx, std::string_view path) {
  rootAt best;
  size_t bestCount = 0;
  for (const auto& r : ctx.roots) {
    std::optional<size_t> end = prefixEnd(path, r.path, ctx.foldCase(), ctx.flavour);
    if (!end || hasDotDot(path.substr(*end), ctx.flavour)) continue;
    size_t count = componentCount(r.path, ctx.flavour);
    // >= lets the later root win a tie: with HOME and XDG_CONFIG_HOME both /h, /h/x belongs to
    // XDG_CONFIG_HOME.
    if (!best.root || count >= bestCount) {
      best = {&r, *end};
      bestCount = count;
    }
  }
  return best;
}

}  // namespace

std::optional<rootMatch> saveContext::deepestRoot(std::string_view path) const {
  rootAt at = deepestRootAt(*this, path);
  if (!at.root) return std::nullopt;
  rootMatch m{*at.root, {}};
  forEachPart(path.substr(at.rest), flavour, [&](std::string_view part) {
    m.rest.emplace_back(part);
    return true;
  });
  return m;
}

std::optional<std::string> saveContext::archiveName(std::string_view path) const {
  rootAt at;
  // Tried first, so INSTALL_DIR wins even over a deeper root that also holds the path.
  if (const saveRoot* install = findRoot("INSTALL_DIR")) {
    std::optional<size_t> end = prefixEnd(path, install->path, foldCase(), flavour);
    if (end && !hasDotDot(path.substr(*end), flavour)) at = {install, *end};
  }
  if (!at.root) at = deepestRootAt(*this, path);
  if (!at.root) return std::nullopt;
  std::string name = at.root->id;
  bool ok = true, empty = true;
  // With APPDATA at C:\A, C:\A\Game\s.sav becomes APPDATA/Game/s.sav. The root folder itself has
  // no parts, so empty stays true and there is no name.
  forEachPart(path.substr(at.rest), flavour, [&](std::string_view part) {
    ok = part != ".." && validUTF8(part);
    name += '/';
    name += part;
    empty = false;
    return ok;
  });
  if (!ok || empty) return std::nullopt;
  return name;
}

std::string saveContext::destKey(std::string_view path) const {
  splitPath p = pathParts(path, flavour);
  std::string key = p.root;
  // A NUL can't occur in a path, so the root and the parts can't run into each other.
  key += '\0';
  key += joinSlash(p.parts);
  return foldCase() ? unicodeLower(key) : key;
}

saveContext nativeSaveContext() {
  saveContext ctx;
  ctx.osKey = std::string(nativeOSKey);
  std::string home = homeOrEmpty();
  addRoot(ctx, "HOME", home);
  if constexpr (kWindows) {
    addRoot(ctx, "APPDATA", platform::getEnv("APPDATA"));
    addRoot(ctx, "LOCALAPPDATA", platform::getEnv("LOCALAPPDATA"));
    addRoot(ctx, "DOCUMENTS", documentsDir());
    if (!home.empty() && isAbsOn(ctx.flavour, home)) {
      addRoot(ctx, "SAVED_GAMES", joinOn(ctx.flavour, home, "Saved Games"));
    }
  } else {
    auto config = platform::userConfigDir();  // $XDG_CONFIG_HOME or $HOME/.config
    addRoot(ctx, "XDG_CONFIG_HOME", config ? *config : std::string());
    addRoot(ctx, "XDG_DATA_HOME", dataLocalDirOn(ctx.osKey));
  }
  return ctx;
}

}  // namespace kiv
