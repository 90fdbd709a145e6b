// Save patterns: a validated save path declaration compiled against a save
// context. The resolved root, the literal folders below it where searching
// starts (lit), the wildcard parts a file's path must match below them
// (pre), an optional "**" standing for any number of parts, and the parts
// after it (suf). Matching is by whole parts; on Windows ASCII letters
// match regardless of case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "saves/locations/context.h"
#include "saves/locations/declarations.h"

namespace kiv {

// One wildcard part against one name, by code points (an invalid UTF-8 byte
// counts as one U+FFFD): "*" matches any run within the part, "?" exactly
// one code point; there is no escape and no character class. fold folds
// A-Z to a-z on both sides and nothing else.
bool globMatch(std::string_view pattern, std::string_view name, bool fold);

// Where a Windows client keeps the files of the paired declaration: the
// root id (HOME for {USERPROFILE}) and the literal folders of its base.
struct windowsForm {
  std::string rootId;
  std::vector<std::string> base;
  friend bool operator==(const windowsForm&, const windowsForm&) = default;
};

struct savePattern {
  std::string src;                // the declaration as declared
  std::optional<saveRoot> root;   // none: the token has no root here; matches nothing
  std::string tok;                // the token with braces, as written
  std::vector<std::string> lit;   // plain parts after the token (at least one)
  std::vector<std::string> pre;   // parts after lit and before "**"
  std::vector<std::string> suf;   // parts after "**"
  bool star = false;              // a "**" part is present
  bool ci = false;                // ASCII case folding (Windows)
  pathFlavour flavour = nativeFlavour;
  // Set when the app's "windows" list pairs with this OS's list (see
  // pairing.h): files of this pattern are named as a Windows client names
  // those of the declaration at the same position.
  std::optional<windowsForm> windows;

  // The root's path followed by the lit parts: the folder (or, for a
  // literal pattern, the file) where searching starts. Needs root.
  std::string base() const;
  // No "**" and no pre: the declaration names exactly one file, base().
  bool literal() const { return !star && pre.empty(); }
  // Whether a file whose path below base() has these parts is covered.
  bool matchNames(const std::vector<std::string>& names) const;
  // Whether a folder with this path below base() can hold covered files.
  bool viableDir(const std::vector<std::string>& names) const;
  // Whether the full path is covered.
  bool matches(std::string_view path) const;
};

// The pieces of a declaration between "/", every one kept (empty ones too).
std::vector<std::string> slashParts(std::string_view text);
// Sets lit, pre, star and suf from the parts below the root: the plain
// leading parts go to lit; then "**" sets star and any other part goes to
// suf after it, to pre before it.
void assignPatternParts(savePattern& pat, const std::vector<std::string>& parts);

// Compiles one declaration that validateSavePathList accepted. The id
// USERPROFILE is taken as HOME.
savePattern compileSavePattern(const saveContext& ctx, std::string_view declaration);

// Validates the list declared for ctx.osKey (a missing list is empty) and
// compiles it in order; on a "linux" context whose lists pair, each
// pattern gets the windowsForm of its pair. Error: "the app's save paths can't be used: %w"
// around the savePathError.
[[nodiscard]] Result<std::vector<savePattern>> savePatterns(const saveContext& ctx, const savePathDecls& decls);

}  // namespace kiv
