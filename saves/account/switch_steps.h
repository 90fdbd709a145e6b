// The steps of the account switch that stand on their own: the checks for
// running games and the desktop application, the app locks the switch
// tries, the question, and dropping the old account's sync states.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "saves/record/ledger.h"

namespace kiv {

inline const Error errGamesOnDesktop = newError(
    "some of these games are managed by the kiv desktop app; switch from the desktop app (Settings → Account)");

inline constexpr std::string_view kTakeCloud = "take-cloud";
inline constexpr std::string_view kKeepLocal = "keep-local";

// Prints what the switch will do, ending with "Continue? [y/N] ":
// "Switch" (or "Finish switching" when resuming) "this computer's cloud
// saves from kiv account A on S to account B on T.", the games, and what
// happens to their files in mode.
void describeSwitch(std::string_view oldServer, std::string_view oldAccount, const accountApps& apps,
                    std::string_view newServer, std::string_view newAccount, std::string_view mode,
                    const std::vector<std::string>& slugs, bool resuming);

// A game session of the desktop application blocks the switch: a "*.json"
// file in its sessions folder, or a "*.lock" file whose lock another
// process holds. Errors: "a game session of %s is still running or
// syncing its saves; switch when it has finished"; "can't check for
// running games: %w" when the folder can't be found or read (a missing
// folder blocks nothing).
[[nodiscard]] Error desktopSessionBlocker();

// The lock files the switch tries, in order: each app's ".lock" and
// ".running", then every other regular "*.running" file of the lock folder
// in name order. A missing lock folder adds none; another listing failure
// is returned.
[[nodiscard]] Result<std::vector<std::string>> switchLocks(std::string_view lockDir,
                                                           const std::vector<std::string>& slugs);

// Deletes the sync states of the apps: this program's state files (in the
// state root and each folder directly inside it), the desktop
// application's ("savesync/*/<slug>.json" and "apps/<slug>/savesync.json"
// in its state folder), and the apps' restore journals in the lock folder.
// Names are compared under localfs::appKey, the rule of every per-app name.
// Errors: the state folders' own; "drop the sync states: %w" (a folder
// can't be listed); "drop the sync state %s: %w" (a file can't be deleted).
[[nodiscard]] Error dropBaselines(std::string_view lockDir, const std::vector<std::string>& slugs);

// Deletes every regular file of folder whose name (under appKey) is in
// names. A missing folder is fine.
[[nodiscard]] Error removeMatching(std::string_view folder, const std::set<std::string>& names);

// The real folders directly inside folder (links are not), in name order;
// with a filter only those whose name (under appKey) is in it. A missing
// folder has none.
[[nodiscard]] Result<std::vector<std::string>> subdirs(std::string_view folder,
                                                       const std::optional<std::set<std::string>>& filter);

// Deletes folder/name and makes the removal durable; a missing file is
// fine.
[[nodiscard]] Error removeDurable(std::string_view folder, std::string_view name);

}  // namespace kiv
