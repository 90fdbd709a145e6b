#include "saves/archive/dest.h"

#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "saves/archive/names.h"
#include "saves/locations/pairing.h"

namespace kiv {

namespace {

bool hasDotDot(const std::vector<std::string>& parts) {
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

bool covered(const std::vector<savePattern>& patterns, std::string_view dest) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const savePattern& p) { return p.matches(dest); });
}

// The root's path and the text after it, without doubling a separator.
std::string underRoot(const saveContext& ctx, const saveRoot& root, std::string_view rest) {
  std::string dest = root.path;
  // Either slash counts as an ending, so "D:\" gains no second one. The rest keeps its own
  // separators: "D:\Roaming" and "MyGame/a" give "D:\Roaming\MyGame/a".
  if (dest.empty() || (dest.back() != '/' && dest.back() != '\\')) dest += separatorOf(ctx.flavour);
  dest += rest;
  return dest;
}

}  // namespace

Result<std::optional<memberPlace>> memberDest(const saveContext& ctx, std::string_view name) {
  auto leaves = [&] { return fail(errorf("save archive member %q tries to leave its folder", name)); };
  auto invalid = [&] { return fail(errorf("save archive member %q has an invalid path", name)); };
  if (name.find('\0') != std::string_view::npos) return leaves();
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return invalid();
  }
  for (size_t start = 0;;) {
    size_t sep = name.find_first_of("/\\", start);
    std::string_view piece = name.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (piece == "..") return leaves();
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  if (size_t slash = name.find('/'); slash != std::string_view::npos) {
    std::string_view id = name.substr(0, slash), rest = name.substr(slash + 1);
    if (const saveRoot* root = ctx.findRoot(id)) {
      // A drive or share prefix would take a Windows restore out of the
      // root. Elsewhere ":" is an ordinary character and "C:" a plain
      // folder name: refusing it there would fail the whole restore.
      bool volume = ctx.osKey == "windows" && !winpath::volumeName(rest).empty();
      if (rest.empty() || !memberNameProblem(name).empty() || volume || rest.front() == '/' ||
          rest.front() == '\\') {
        return invalid();
      }
      return memberPlace{*root, std::string(rest), pathParts(rest, ctx.flavour).parts};
    }
  }
  if (isAbsOn(ctx.flavour, name)) {
    // "\" separates folders in a member name as much as "/" does (a name
    // written on Windows); here it would be kept inside one file name,
    // which no later push could upload again.
    std::string path(name);
    if (ctx.flavour != pathFlavour::windows) std::replace(path.begin(), path.end(), '\\', '/');
    // A root folder itself is no file below it.
    if (auto m = ctx.deepestRoot(path); m && !m->rest.empty()) {
      std::string text;
      for (size_t i = 0; i < m->rest.size(); i++) {
        if (i) text += '/';
        text += m->rest[i];
      }
      return memberPlace{m->root, std::move(text), std::move(m->rest)};
    }
  }
  return std::optional<memberPlace>();
}

namespace {

// A member in the Windows form of a paired pattern goes below that
// pattern's own base here.
Result<std::optional<hit>> pairedDest(const saveContext& ctx, const std::vector<savePattern>& patterns,
                                      std::string_view name) {
  for (const savePattern& p : patterns) {
    if (!p.windows || !p.root) continue;
    std::optional<std::vector<std::string>> below = belowWindowsBase(*p.windows, name);
    if (!below) continue;
    if (!memberNameProblem(name).empty()) return fail(errorf("save archive member %q has an invalid path", name));
    std::vector<std::string> rel = literalBase(p);
    rel.insert(rel.end(), below->begin(), below->end());
    std::string dest = appendParts(ctx.flavour, p.root->path, rel);
    if (p.matches(dest)) return hit{*p.root, std::move(rel), std::move(dest)};
  }
  return std::optional<hit>();
}

}  // namespace

Result<std::optional<hit>> restoreDest(const saveContext& ctx, const std::vector<savePattern>& patterns,
                                       std::string_view name) {
  KIV_ASSIGN(std::optional<memberPlace> place, memberDest(ctx, name));
  // The Windows form is what paired clients store, so it goes first; older
  // pushes of this OS's own names are placed as before.
  KIV_ASSIGN(std::optional<hit> paired, pairedDest(ctx, patterns, name));
  if (paired) return paired;
  if (place) {
    std::string dest = underRoot(ctx, place->root, place->restText);
    if (covered(patterns, dest)) return hit{place->root, std::move(place->rest), std::move(dest)};
  }
  if (!name.starts_with("HOME/")) return std::optional<hit>();
  std::string_view below = name.substr(5);
  std::optional<hit> found;
  int hits = 0;
  for (const legacyHomeRoot& row : legacyHomeRoots) {
    const saveRoot* root = ctx.findRoot(row.id);
    if (!root) continue;
    auto rest = stripPrefixCI(below, row.subPath, ctx.foldCase(), ctx.flavour);
    if (!rest || rest->empty() || hasDotDot(*rest)) continue;
    std::string dest = appendParts(ctx.flavour, root->path, *rest);
    if (!covered(patterns, dest)) continue;
    if (++hits == 1) found = hit{*root, std::move(*rest), std::move(dest)};
  }
  if (hits != 1) return std::optional<hit>();
  return found;
}

}  // namespace kiv
