/*
 * Provides the building blocks an account switch is made of: the text of its question, a probe for
 * running desktop sessions, the list of locks to try, and the removal of old sync states. The
 * folder walks treat a missing folder as nothing to do and return other listing errors to the
 * caller. For dropping sync states, subdirs picks the folders and removeMatching deletes in them
 * by name, both reducing names found on disk with localfs::appKey first. Nothing is remembered
 * between calls, so a drop that stopped halfway can be repeated: files already gone count as done.
 */
#include "saves/account/switch_steps.h"

#include <cstdio>

#include "base/format.h"
#include "base/path.h"
#include "base/print.h"
#include "localfs/durable.h"
#include "localfs/locks.h"
#include "platform/fs.h"
#include "saves/account/question.h"
#include "saves/locations/folder_finders.h"

namespace kiv {
namespace {

Error listingFailed(const Error& err) { return errorf("drop the sync states: %w", err); }

std::string join(std::string_view a, std::string_view b) { return nativepath::join(a, b); }

}  // namespace

void describeSwitch(std::string_view oldServer, std::string_view oldAccount, const accountApps&,
                    std::string_view newServer, std::string_view newAccount, std::string_view mode,
                    const std::vector<std::string>& slugs, bool resuming) {
  // The server from the ledger is normalised here, while newServer is printed exactly as the
  // caller passes it.
  std::string out = kiv::sprintf("%s this computer's cloud saves from kiv account %s on %s to account %s on %s.\n",
                            resuming ? "Finish switching" : "Switch", oldAccount, normalizeServer(oldServer),
                            newAccount, newServer);
  if (!slugs.empty()) {
    std::string games;
    for (const auto& s : slugs) games += (games.empty() ? "" : ", ") + s;
    out += "Games: " + games + "\n";
  }
  out += mode == kTakeCloud
             ? "Their local save files are moved to a backup folder; each game's next sync restores the new "
               "account's cloud save.\n"
             : "Their local save files stay; each game's next sync compares them with the new account's cloud "
               "save.\n";
  out += kContinuePrompt;
  printOut(out);
}

Error desktopSessionBlocker() {
  auto dir = desktopSessionsDir();
  if (!dir) return errorf("can't check for running games: %w", dir.error());
  auto entries = platform::readDir(*dir);
  if (!entries) {
    if (platform::isNotExist(entries.error())) return {};
    return errorf("can't check for running games: %w", entries.error());
  }
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    bool blocks = false;
    std::string_view game;
    // A ".json" file blocks by merely existing, but a ".lock" file may outlast its session, so
    // that one blocks only while its lock is held. Both suffixes have five characters:
    // "mygame.lock" and "mygame.json" each name the game "mygame".
    if (name.size() >= 5 && name.ends_with(".json")) {
      blocks = true;
      game = name.substr(0, name.size() - 5);
    } else if (name.ends_with(".lock")) {
      blocks = localfs::sessionLockHeld(join(*dir, name));
      game = name.substr(0, name.size() - 5);
    }
    if (blocks) {
      return errorf("a game session of %s is still running or syncing its saves; switch when it has finished", game);
    }
  }
  return {};
}

Result<std::vector<std::string>> switchLocks(std::string_view lockDir, const std::vector<std::string>& slugs) {
  std::vector<std::string> names;
  std::set<std::string> listed;
  // Keeps the first position of a name and ignores repeats, so "mygame.running" is tried once even
  // when the folder scan finds it again after the slugs added it.
  auto add = [&](std::string name) {
    if (listed.insert(name).second) names.push_back(std::move(name));
  };
  for (const auto& slug : slugs) {
    add(localfs::appLockName(slug));
    add(localfs::runningLockName(slug));
  }
  auto entries = platform::readDir(lockDir);
  if (!entries) {
    // The names built from the slugs are still returned here, since they don't depend on the
    // listing.
    if (platform::isNotExist(entries.error())) return names;
    return fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (e.type == platform::FileType::regular && e.name.ends_with(".running")) add(e.name);
  }
  return names;
}

Error removeMatching(std::string_view folder, const std::set<std::string>& names) {
  auto entries = platform::readDir(folder);
  if (!entries) {
    if (platform::isNotExist(entries.error())) return {};
    return listingFailed(entries.error());
  }
  for (const auto& e : *entries) {
    // The file's name is reduced by appKey but the set is not, so callers must pass names that are
    // already in that form.
    if (e.type != platform::FileType::regular || !names.contains(localfs::appKey(e.name))) continue;
    std::string path = join(folder, e.name);
    // A file that vanishes between the listing and the deletion counts as deleted.
    if (Error err = platform::removeFile(path); err && !platform::isNotExist(err)) {
      return errorf("drop the sync state %s: %w", path, err);
    }
  }
  return {};
}

Result<std::vector<std::string>> subdirs(std::string_view folder, const std::optional<std::set<std::string>>& filter) {
  std::vector<std::string> out;
  auto entries = platform::readDir(folder);
  if (!entries) {
    if (platform::isNotExist(entries.error())) return out;
    return fail(listingFailed(entries.error()));
  }
  for (const auto& e : *entries) {
    if (e.type != platform::FileType::directory) continue;
    // No filter lets every folder through, whereas a filter holding an empty set lets none
    // through.
    if (filter && !filter->contains(localfs::appKey(e.name))) continue;
    out.push_back(join(folder, e.name));
  }
  return out;
}

// Stops at the first failure without restoring what was already deleted; calling it again
// continues with the remaining files.
Error dropBaselines(std::string_view lockDir, const std::vector<std::string>& slugs) {
  KIV_ASSIGN(syncStateFolders dirs, syncStateDirs());
  std::set<std::string> stateNames, keys, journals;
  for (const auto& slug : slugs) {
    std::string key = localfs::appKey(slug);
    stateNames.insert(key + ".json");
    journals.insert(localfs::restoreJournalName(key));
    keys.insert(std::move(key));
  }
  // A slug whose key is "_account" would produce the name of the switch's own journal,
  // "_account.restoring". Deleting that here would lift the block on syncs before the switch has
  // finished.
  journals.erase(std::string(localfs::kSwitchJournalName));

  std::vector<std::string> folders{dirs.cli};
  KIV_ASSIGN(std::vector<std::string> cliSubdirs, subdirs(dirs.cli, std::nullopt));
  KIV_ASSIGN(std::vector<std::string> desktopSubdirs, subdirs(join(dirs.desktop, "savesync"), std::nullopt));
  folders.insert(folders.end(), cliSubdirs.begin(), cliSubdirs.end());
  folders.insert(folders.end(), desktopSubdirs.begin(), desktopSubdirs.end());
  for (const auto& f : folders) KIV_TRY(removeMatching(f, stateNames));

  KIV_ASSIGN(std::vector<std::string> apps, subdirs(join(dirs.desktop, "apps"), keys));
  // In this layout the folder carries the app's name and the file name is fixed, so keys selects
  // the folders and one shared name selects the file in each.
  const std::set<std::string> appState{std::string(localfs::kDesktopAppSavesyncName)};
  for (const auto& f : apps) KIV_TRY(removeMatching(f, appState));

  return removeMatching(lockDir, journals);
}

Error removeDurable(std::string_view folder, std::string_view name) {
  Error err = platform::removeFile(join(folder, name));
  if (err) return platform::isNotExist(err) ? Error() : err;
  // Without syncing the folder, a power loss could bring the deleted name back.
  return localfs::syncDir(folder);
}

}  // namespace kiv
