/*
 * Translates between local paths on Linux and the archive names a Windows client would give the
 * same files. A pair of declarations is cut into a literal base and a glob; equal globs let the
 * part of a path below one base be moved under the other. pairWithWindows must have filled in the
 * windows form of the patterns before storedName or unreachablePairRoot can use it. Names are
 * compared or shortened only after both sides are spelled from HOME, so the two spellings of a
 * deeper root meet in one form.
 */
#include "saves/locations/pairing.h"

#include <algorithm>

#include "base/format.h"

namespace kiv {

// No subPath here is a prefix of another, so at most one entry fits a path and the order of
// entries doesn't affect windowsName.
const std::vector<windowsHomeRoot> windowsHomeRoots = {
    {"APPDATA", {"AppData", "Roaming"}},
    {"LOCALAPPDATA", {"AppData", "Local"}},
    {"DOCUMENTS", {"Documents"}},
    {"SAVED_GAMES", {"Saved Games"}},
};

namespace {

// An absent key and an empty list both give nullptr. The pointer refers into decls and lasts no
// longer than it.
const std::vector<std::string>* listOf(const savePathDecls& decls, std::string_view os) {
  auto it = decls.find(std::string(os));
  return it == decls.end() || it->second.empty() ? nullptr : &it->second;
}

// A declaration split into its literal base (token first) and the glob
// below it, joined with "/".
struct splitDecl {
  std::vector<std::string> base;
  std::string glob;
};

bool hasWildcard(std::string_view part) { return part == "**" || part.find_first_of("*?") != std::string_view::npos; }

splitDecl splitDeclaration(std::string_view declaration) {
  std::vector<std::string> parts = slashParts(declaration);
  size_t literal = 0;
  while (literal < parts.size() && !hasWildcard(parts[literal])) literal++;
  // A declaration that names one file: its folder is the base.
  if (literal == parts.size()) literal--;
  splitDecl out;
  out.base.assign(parts.begin(), parts.begin() + literal);
  for (size_t i = literal; i < parts.size(); i++) {
    if (i > literal) out.glob += '/';
    out.glob += parts[i];
  }
  return out;
}

// Root ids never read USERPROFILE, so that token has to become HOME to compare equal with them.
std::string rootIdOf(std::string_view token) {
  std::string_view id = token;
  while (!id.empty() && (id.front() == '{' || id.front() == '}')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '{' || id.back() == '}')) id.remove_suffix(1);
  return id == "USERPROFILE" ? "HOME" : std::string(id);
}

bool startsWithFolded(const std::vector<std::string>& parts, const std::vector<std::string_view>& prefix) {
  if (parts.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (!eqName(parts[i], prefix[i], true)) return false;
  }
  return true;
}

// A name's root id and parts as spelled from the home folder: a deeper
// root becomes HOME followed by its usual place.
void expandHome(std::string& id, std::vector<std::string>& parts) {
  for (const windowsHomeRoot& r : windowsHomeRoots) {
    if (id != r.id) continue;
    parts.insert(parts.begin(), r.subPath.begin(), r.subPath.end());
    id = "HOME";
    return;
  }
}

}  // namespace

// The order of checks matters: both lists must exist before they are dereferenced, be valid before
// they are split, and have equal lengths before one index serves both.
std::string unpairedReason(const savePathDecls& decls) {
  const std::vector<std::string>* windows = listOf(decls, "windows");
  const std::vector<std::string>* linux = listOf(decls, "linux");
  if (!windows) return "the app declares no windows save paths";
  if (!linux) return "the app declares no linux save paths";
  if (validateSavePathList("windows", *windows)) return "the windows save paths are not valid";
  if (validateSavePathList("linux", *linux)) return "the linux save paths are not valid";
  if (windows->size() != linux->size()) {
    return sprintf("the pattern counts differ (%d windows, %d linux)", windows->size(), linux->size());
  }
  for (size_t i = 0; i < windows->size(); i++) {
    std::string w = splitDeclaration((*windows)[i]).glob, l = splitDeclaration((*linux)[i]).glob;
    if (w != l) return sprintf("the globs at save_paths[%d] differ (%q and %q)", i, w, l);
  }
  return {};
}

bool speaksWindowsForm(const saveContext& ctx, const savePathDecls& decls) {
  return ctx.osKey == "linux" && declarationsPair(decls);
}

void pairWithWindows(const saveContext& ctx, const savePathDecls& decls, std::vector<savePattern>& patterns) {
  // Pairing implies a windows list that isn't empty, so the at() below can't throw.
  if (!speaksWindowsForm(ctx, decls)) return;
  const std::vector<std::string>& windows = decls.at("windows");
  for (size_t i = 0; i < patterns.size() && i < windows.size(); i++) {
    splitDecl w = splitDeclaration(windows[i]);
    windowsForm form{rootIdOf(w.base.front()), {w.base.begin() + 1, w.base.end()}};
    patterns[i].windows = std::move(form);
  }
}

// Has to cut where splitDeclaration cuts, or the parts left below the Linux base would not fit
// below the Windows one.
std::vector<std::string> literalBase(const savePattern& p) {
  std::vector<std::string> base = p.lit;
  if (p.literal() && !base.empty()) base.pop_back();
  return base;
}

std::string windowsName(const windowsForm& form, const std::vector<std::string>& below) {
  std::string id = form.rootId;
  std::vector<std::string> parts = form.base;
  parts.insert(parts.end(), below.begin(), below.end());
  // Expanding first lets a base of HOME with AppData, joined with Local/G/x below it, come out as
  // LOCALAPPDATA/G/x.
  expandHome(id, parts);
  size_t skip = 0;
  if (id == "HOME") {
    for (const windowsHomeRoot& r : windowsHomeRoots) {
      // A file below the deeper root, not the root's folder itself.
      if (parts.size() > r.subPath.size() && startsWithFolded(parts, r.subPath)) {
        id = r.id;
        skip = r.subPath.size();
        break;
      }
    }
  }
  std::string name = id;
  for (size_t i = skip; i < parts.size(); i++) {
    name += '/';
    name += parts[i];
  }
  return name;
}

// With the form APPDATA and G, the name HOME/appdata/roaming/g/x expands to appdata, roaming, g, x
// against AppData, Roaming, G, and x is returned, spelled as in the name.
std::optional<std::vector<std::string>> belowWindowsBase(const windowsForm& form, std::string_view name) {
  std::vector<std::string> parts;
  for (std::string& piece : slashParts(name)) {
    if (!piece.empty()) parts.push_back(std::move(piece));
  }
  if (parts.size() < 2) return std::nullopt;
  std::string id = std::move(parts.front());
  parts.erase(parts.begin());
  expandHome(id, parts);
  std::string baseId = form.rootId;
  std::vector<std::string> base = form.base;
  expandHome(baseId, base);
  // The size test also keeps the indexing below within parts.
  if (id != baseId || parts.size() <= base.size()) return std::nullopt;
  for (size_t i = 0; i < base.size(); i++) {
    if (!eqName(parts[i], base[i], true)) return std::nullopt;
  }
  return std::vector<std::string>(parts.begin() + base.size(), parts.end());
}

std::string unreachablePairRoot(const std::vector<savePattern>& patterns, std::string_view name) {
  for (const savePattern& p : patterns) {
    if (p.windows && !p.root && belowWindowsBase(*p.windows, name)) return rootIdOf(p.tok);
  }
  return {};
}

std::vector<std::string> windowsRootsOf(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string_view id = std::string_view(name).substr(0, name.find('/'));
    // The length test demands a slash after the id, so a bare APPDATA doesn't count.
    bool windows = std::any_of(windowsHomeRoots.begin(), windowsHomeRoots.end(),
                               [&](const windowsHomeRoot& r) { return r.id == id && id.size() < name.size(); });
    if (windows && std::find(out.begin(), out.end(), id) == out.end()) out.emplace_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> storedName(const saveContext& ctx, const std::vector<savePattern>& patterns,
                                      std::string_view path) {
  for (const savePattern& p : patterns) {
    if (!p.windows || !p.root || !p.matches(path)) continue;
    auto below = stripPrefixCI(path, appendParts(p.flavour, p.root->path, literalBase(p)), p.ci, p.flavour);
    // The first covering pattern decides: a failure here doesn't fall through to later patterns,
    // and collectFilesWith turns it into an error.
    if (!below || below->empty()) return std::nullopt;
    return windowsName(*p.windows, *below);
  }
  return ctx.archiveName(path);
}

}  // namespace kiv
