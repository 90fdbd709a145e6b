#include "saves/locations/context.h"

#include <algorithm>

#include "base/format.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "saves/locations/folder_finders.h"

namespace kiv {
namespace {

bool hasDotDot(const std::vector<std::string>& parts) {
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

std::string joinSlash(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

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

std::optional<rootMatch> saveContext::deepestRoot(std::string_view path) const {
  std::optional<rootMatch> best;
  size_t bestCount = 0;
  for (const auto& r : roots) {
    auto rest = stripPrefixCI(path, r.path, foldCase(), flavour);
    if (!rest || hasDotDot(*rest)) continue;
    size_t count = componentCount(r.path, flavour);
    if (!best || count >= bestCount) {
      best = rootMatch{r, std::move(*rest)};
      bestCount = count;
    }
  }
  return best;
}

std::optional<std::string> saveContext::archiveName(std::string_view path) const {
  std::optional<rootMatch> match;
  if (const saveRoot* install = findRoot("INSTALL_DIR")) {
    auto rest = stripPrefixCI(path, install->path, foldCase(), flavour);
    if (rest && !hasDotDot(*rest)) match = rootMatch{*install, std::move(*rest)};
  }
  if (!match) match = deepestRoot(path);
  if (!match || match->rest.empty()) return std::nullopt;
  for (const auto& part : match->rest) {
    if (part == ".." || !validUTF8(part)) return std::nullopt;
  }
  return match->root.id + "/" + joinSlash(match->rest);
}

std::string saveContext::destKey(std::string_view path) const {
  splitPath p = pathParts(path, flavour);
  std::string key = p.root;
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
