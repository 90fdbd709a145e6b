// Kept copies of saves: whatever kiv takes out of a game's save folders (the
// local files a forced pull replaces, files a pull would lose, the save
// files a switch of accounts moves aside, the files a restore of a kept
// copy replaces) goes into a folder of its own under the backup root, and
// kiv never deletes it. Each such folder holds a small note, written before
// the first copy, that says what kept it; folders of earlier versions have
// none and are known by their names alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kiv::localfs {

// ---- where copies are kept --------------------------------------------------

// The backup root for new copies, not created here. Linux: $XDG_STATE_HOME
// (when absolute) or $HOME/.local/state, joined with "kiv" and
// "save-backups": never the cache folder, which cleaners empty. Windows:
// "save-backups" beside the lock folder. Errors: the platform's.
Result<std::string> saveBackupsDirFor(std::string_view lockDir);
// Every backup root that may hold kept copies: saveBackupsDirFor first,
// then "save-backups" beside the lock folder when that is another folder
// (where earlier versions kept copies on Linux; they stay there).
Result<std::vector<std::string>> keptCopyRootsFor(std::string_view lockDir);

// A new kept folder "<prefix>-<UTC time>/<slug>" under root (the time to
// the second, every ":" as "-", for example _pull-2027-01-01T13-19-04Z),
// created durably. When <slug> exists already there (a second copy in the
// same second), "-2", "-3", ... follow the time.
Result<std::string> newKeptFolder(std::string_view root, std::string_view prefix, std::string_view slug,
                                  const Time& now);

// The time in the name of a kept copy ("_pull-2027-01-01T13-19-04Z-2" and
// the like): its prefix ("_pull") and the UTC time; nullopt for a name of
// another form.
struct keptName {
  std::string prefix;
  Time time;
};
std::optional<keptName> parseKeptName(std::string_view name);

// ---- what kept them ---------------------------------------------------------

enum class keptBy { forcedPull, pull, gameWrite, restore, switchAccounts };
// "forced-pull", "pull", "game-write", "restore", "switch": the words of the
// note and of the kept copies' JSON listing.
std::string_view keptByWord(keptBy why);

// The note's name. It is on the reserved list (never synced, never
// restored), and it is no temporary file (".kiv-*.tmp").
inline constexpr std::string_view kKeptNoteName = ".kiv-kept.json";

struct keptNote {
  std::vector<keptBy> why;  // each once, in the order they were noted
  std::string fromServer;   // a switch's old account, else empty
  std::string fromAccount;
};

// Adds why (and, for a switch, the old account) to the note in folder, a
// kept folder, creating the note when it is absent: written whole and
// durably (writeAtomic), so call it before the first copy goes into the
// folder. Writers of one folder hold the lock of what they keep (the app's
// lock; the account lock for a switch). Errors: "note what kept %s: %w".
[[nodiscard]] Error noteKept(std::string_view folder, keptBy why, std::string_view fromServer = "",
                             std::string_view fromAccount = "");
// The note of folder; nullopt when it has none or it can't be read as one
// (the copies stay listed by their folder's name).
std::optional<keptNote> readKeptNote(std::string_view folder);
// The note's text and back: unknown words are passed over, and a text
// without any known word, or with a field of the wrong type, is no note.
std::optional<keptNote> decodeKeptNote(std::string_view text);
std::string encodeKeptNote(const keptNote& note);

}  // namespace kiv::localfs
