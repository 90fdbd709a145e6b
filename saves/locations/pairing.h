// One cloud save for Windows and Linux. An app has a single cloud save, but
// its publisher declares save folders per OS. When the "windows" and
// "linux" lists pair, the Linux client names its files as a Windows client
// names the files of the declaration at the same position, so that either
// client restores what the other uploads, and identical files give equal
// fingerprints on both. The Windows form is the one stored because the
// Windows clients (this one built for Windows, and the desktop app) name
// files only by their own roots and must keep reading every cloud save
// they ever wrote; only the Linux side can translate, so it does.
//
// The lists pair when both are declared and not empty, have the same
// length, and at every position the two declarations have the same glob
// below their literal base. The literal base is the token and the literal
// folders up to the first part with a wildcard (for a declaration that
// names one file, its folder); the glob is the rest, byte for byte:
//   {APPDATA}/DemoGame/**           with {XDG_DATA_HOME}/demo-game/**
//   {DOCUMENTS}/My Games/Foo/*.sav  with {XDG_DATA_HOME}/foo/saves/*.sav
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "saves/locations/context.h"
#include "saves/locations/declarations.h"
#include "saves/locations/pattern.h"

namespace kiv {

// The usual places of the deeper Windows roots below the home folder. A
// Windows client names a file under one of them by that root (the deepest
// root wins), so "{HOME}/AppData/Roaming/G/**" stores APPDATA/G/...
struct windowsHomeRoot {
  std::string_view id;
  std::vector<std::string_view> subPath;
};
extern const std::vector<windowsHomeRoot> windowsHomeRoots;

// Why the app's "windows" and "linux" lists don't pair, or "" when they
// do: "the app declares no windows save paths" (or linux), "the windows
// save paths are not valid" (or linux), "the pattern
// counts differ (%d windows, %d linux)", or "the globs at save_paths[%d]
// differ (%q and %q)" with the windows glob first.
std::string unpairedReason(const savePathDecls& decls);
inline bool declarationsPair(const savePathDecls& decls) { return unpairedReason(decls).empty(); }

// Whether a client with this context stores the Windows form of the save:
// a "linux" context whose lists pair. A "windows" context never changes.
bool speaksWindowsForm(const saveContext& ctx, const savePathDecls& decls);

// Gives every pattern the windowsForm of its pair when speaksWindowsForm;
// patterns must be the compiled list of ctx.osKey, in declaration order.
void pairWithWindows(const saveContext& ctx, const savePathDecls& decls, std::vector<savePattern>& patterns);

// The literal base of a pattern below its root: lit, without its last
// part when the pattern names one file.
std::vector<std::string> literalBase(const savePattern& p);

// The archive name a Windows client gives the file with these parts below
// the base of form: the root id and the parts joined with "/", where a
// HOME name that begins with the usual place of a deeper root takes that
// root's id (HOME/AppData/Local/G/x is LOCALAPPDATA/G/x).
std::string windowsName(const windowsForm& form, const std::vector<std::string>& below);

// The parts of a member name below the base of form, when the name lies
// under it in either spelling of a deeper root (APPDATA/G/x or
// HOME/AppData/Roaming/G/x). Root ids compare exactly, folders with ASCII
// case folding, as on Windows. nullopt when the name is not below the
// base, or is the base itself.
std::optional<std::vector<std::string>> belowWindowsBase(const windowsForm& form, std::string_view name);

// The root id (braces off, USERPROFILE as HOME) of the first paired
// pattern without a root here whose Windows base holds the member name, or
// "": a file of that declaration can't be placed on this machine, like one
// under the pattern's own token.
std::string unreachablePairRoot(const std::vector<savePattern>& patterns, std::string_view name);

// The Windows save folders (APPDATA, LOCALAPPDATA, DOCUMENTS, SAVED_GAMES)
// that begin any of these member names, sorted, each once: where a
// Windows client keeps files that no Linux root holds.
std::vector<std::string> windowsRootsOf(const std::vector<std::string>& names);

// The name under which a local file at path is stored in the cloud save:
// with paired patterns, the Windows form under the first pattern that
// covers the path; otherwise ctx.archiveName(path).
std::optional<std::string> storedName(const saveContext& ctx, const std::vector<savePattern>& patterns,
                                      std::string_view path);

}  // namespace kiv
