/*
 * Hands this computer's cloud saves over to another account, either moving the local save files
 * aside or leaving them in place. The command reads its flags, finds out the current account and
 * calls switchAccountIn, which asks, locks, reads everything again, checks it and only then acts.
 * The journal is the state that ties runs together: it is written before the first file moves and
 * removed as the last step, so an interrupted switch goes on when the same command is run again.
 * The order of those steps is what makes that work.
 */
#include "saves/account/switch.h"

#include <algorithm>
#include <cstdio>

#include "base/flags.h"
#include "base/format.h"
#include "base/path.h"
#include "base/print.h"
#include "cmd/kiv/commands.h"
#include "cmd/kiv/creds.h"
#include "localfs/desktop.h"
#include "localfs/durable.h"
#include "localfs/exact_move.h"
#include "localfs/kept.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "saves/account/backups.h"
#include "saves/account/inventory.h"
#include "saves/record/ledger.h"
#include "saves/account/question.h"
#include "saves/account/switch_steps.h"
#include "saves/locations/folder_finders.h"
#include "saves/sync/leftovers.h"
#include "saves/sync/session.h"

namespace kiv {
namespace {

void print(std::string_view s) { printOut(s); }

// Only the ledger's server is normalised here; the server argument is compared as it stands, so it
// must already be in the form normalizeServer gives.
bool belongsTo(const machineAccount& a, std::string_view server, std::string_view accountID) {
  return normalizeServer(a.Server) == server && a.AccountID == accountID;
}

// The app locks the switch holds from the moment it tries them; released
// in reverse order, before the account lock.
class heldLocks {
 public:
  // A vector doesn't promise the order in which it destroys its elements, so the reverse order is
  // spelled out here.
  ~heldLocks() {
    for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) it->release();
  }
  void add(localfs::Lock l) { locks_.push_back(std::move(l)); }

 private:
  std::vector<localfs::Lock> locks_;
};

// Turns a lock file's name into the game's for messages: "abc.lock" and "abc.running" both give
// "abc". The result points into name and must not outlive it.
std::string_view lockOwnerName(std::string_view name) {
  for (std::string_view suffix : {".lock", ".running"}) {
    if (name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

// The switch folder in the backup root; a resumed switch that an earlier
// version began in the former backup root goes on there.
Result<std::string> switchFolder(std::string_view lockDir, std::string_view ts, bool fresh) {
  std::string name = "_switch-" + std::string(ts);
  // Windows allows no colon in a file name, so a time of "03:04:05" becomes "03-04-05" in the
  // folder's name.
  std::replace(name.begin(), name.end(), ':', '-');
  KIV_ASSIGN(std::vector<std::string> roots, localfs::keptCopyRootsFor(lockDir));
  if (!fresh) {
    for (const std::string& root : roots) {
      std::string top = nativepath::join(root, name);
      if (platform::lstat(top)) return top;
    }
  }
  // Also reached by a resumed switch whose folder exists in none of the roots, as when the first
  // run ended after writing the journal but before making the folder.
  return nativepath::join(roots.front(), name);
}

std::string nowBelongLine(std::string_view accountID, std::string_view server) {
  return kiv::sprintf("cloud saves on this computer now belong to kiv account %s on %s\n", accountID, server);
}

}  // namespace

Error switchAccountIn(std::string_view lockDir, std::string_view server, std::string_view accountID,
                      std::string_view mode, bool yes, const localfs::LockWaiter& waiter) {
  const std::string journalPath = nativepath::join(lockDir, localfs::kSwitchJournalName);

  // The question is asked from what the files say before the lock; all of
  // it is read again under the lock.
  KIV_ASSIGN(ledgerRead first, readAccountIn(lockDir));
  KIV_ASSIGN(switchJournalRead firstJournal, readSwitchJournalIn(lockDir));
  // An unfinished journal brings the question up even when the ledger already names the new
  // account: the ledger is rewritten before the journal is removed, so a kill between the two
  // leaves exactly that state.
  if (!yes && first.present && (firstJournal.present || !belongsTo(first.account, server, accountID))) {
    describeSwitch(first.account.Server, first.account.AccountID, first.account.Apps, server, accountID, mode,
                   first.account.slugs(), firstJournal.present);
    if (!confirmed()) return errNothingChanged;
  }

  KIV_ASSIGN(localfs::Lock accountLock, localfs::lockAccountIn(lockDir, waiter));
  KIV_ASSIGN(switchJournalRead journal, readSwitchJournalIn(lockDir));
  const bool fresh = !journal.present;
  // A resumed switch must have the journal's target account and mode. Files may already have been
  // moved for that account, and finishing with the other mode would leave some saves moved and
  // others kept.
  if (!fresh) {
    const switchJournal& j = journal.journal;
    if (normalizeServer(j.ToServer) != server || j.ToAccount != accountID) {
      return errorf(
          "a switch of this computer's cloud saves to account %s on %s didn't finish; finish it first by running "
          "`kiv saves switch-account` as that account",
          j.ToAccount, j.ToServer);
    }
    if ((j.Mode != kTakeCloud && j.Mode != kKeepLocal) || j.TS.empty()) {
      return errorf("unreadable account switch journal %s", journalPath);
    }
    if (j.Mode != mode) {
      return errorf("the unfinished switch was started %s --keep-local; run it again the same way",
                    j.Mode == kKeepLocal ? "with" : "without");
    }
  }

  KIV_ASSIGN(ledgerRead second, readAccountIn(lockDir));
  const bool alreadyOurs = second.present && belongsTo(second.account, server, accountID);
  // A fresh switch to the account that already owns the saves changes nothing, so a desktop
  // session needn't stop it.
  if (!(fresh && alreadyOurs)) KIV_TRY(desktopSessionBlocker());
  // Without a ledger there are no recorded games to move or lock: the account is written with an
  // empty list. The journal goes second, so that a kill in between still leaves the switch marked
  // as unfinished.
  if (!second.present) {
    KIV_TRY(writeAccountIn(lockDir, server, accountID, {}));
    KIV_TRY(removeDurable(lockDir, localfs::kSwitchJournalName));
    print(nowBelongLine(accountID, server));
    return {};
  }
  if (fresh && alreadyOurs) {
    print("cloud saves on this computer already belong to this account\n");
    return {};
  }

  const machineAccount& ledger = second.account;
  const std::vector<std::string> slugs = ledger.slugs();
  // The first reading was made without the lock and is what the question described. If the owner
  // or the games differ now, the answer was given for something else; the check holds with --yes
  // too.
  if (!first.present || normalizeServer(first.account.Server) != normalizeServer(ledger.Server) ||
      first.account.AccountID != ledger.AccountID || first.account.slugs() != slugs) {
    return newError("the list of games changed; run the switch again");
  }
  // One game with an install-relative pattern or a desktop marker stops the whole switch, before
  // any app lock is tried.
  for (const auto& slug : slugs) {
    const auto& patterns = ledger.Apps.at(slug).Patterns;
    bool install = std::any_of(patterns.begin(), patterns.end(), [](const ledgerPattern& p) {
      return p.installRelative();
    });
    KIV_ASSIGN(bool managed, localfs::desktopMarkerExistsIn(lockDir, slug));
    if (install || managed) return errGamesOnDesktop;
  }

  KIV_ASSIGN(std::vector<std::string> lockNames, switchLocks(lockDir, slugs));
  // Declared after accountLock, so that on every return it is destroyed first.
  heldLocks appLocks;
  for (const auto& name : lockNames) {
    // Tried without waiting: one busy game ends the switch, and the locks taken so far are
    // released on return.
    KIV_ASSIGN(localfs::Lock l, localfs::tryLockFileIn(lockDir, name));
    if (!l) {
      return errorf("another sync or game of %s is running; try again when it finishes", lockOwnerName(name));
    }
    appLocks.add(std::move(l));
  }
  // Copies that killed restores left in the game folders hold the old
  // account's bytes; the inventory never lists them.
  std::vector<savePattern> compiled;
  for (const auto& slug : slugs) {
    for (const ledgerPattern& p : ledger.Apps.at(slug).Patterns) {
      if (std::optional<savePattern> c = compileLedgerPattern(p)) compiled.push_back(std::move(*c));
    }
  }
  removeLeftovers(compiled);
  if (auto dirs = syncStateDirs(); !dirs) return errorf("%w; nothing was changed", dirs.error());

  // A resumed switch keeps the recorded time, since the folder's name is built from it and the
  // files moved earlier lie there.
  const switchJournal j =
      fresh ? switchJournal{std::string(server), std::string(accountID), std::string(mode),
                            formatRFC3339(timeFromUnixNanos(platform::now().unixNanos()))}
            : journal.journal;
  KIV_ASSIGN(const std::string top, switchFolder(lockDir, j.TS, fresh));

  std::vector<switchMove> moves;
  if (mode == kTakeCloud) {
    // Listed before the journal is written, so that a fresh switch that fails here leaves no
    // journal behind to block syncs. With keep-local, moves stays empty and no backup folder is
    // made.
    auto inv = switchInventoryRoots(top, ledger);
    if (!inv) {
      if (as<rootMissingError>(inv.error())) return fail(inv.error());
      if (fresh) return errorf("the switch can't list the save files; nothing was changed: %w", inv.error());
      return errorf(
          "the switch can't list the save files (nothing more was moved; the unfinished switch still blocks syncs "
          "until it completes): %w",
          inv.error());
    }
    if (fresh) KIV_TRY(probeBackupRoot(nativepath::dir(top)));
    KIV_TRY(inv->roots.check(ledger));
    moves = std::move(inv->moves);
  }

  if (fresh) {
    if (Error err = localfs::writeAtomic(lockDir, localfs::kSwitchJournalName, canonicalJSON(j))) {
      return errorf("record the switch: %w", err);
    }
  } else {
    KIV_TRY(removeSwitchTemps(top));
  }
  // From here on every sync is refused until the journal goes.
  if (!moves.empty()) {
    KIV_TRY(localfs::mkdirAllDurable(top, 0700));
    // Noted before the first move, so that a folder left half filled already tells where its files
    // came from.
    KIV_TRY(localfs::noteKept(top, localfs::keptBy::switchAccounts, ledger.Server, ledger.AccountID));
  }

  for (const auto& m : moves) {
    // Files moved so far are not moved back. The journal stays in place, and the next run lists
    // what is left to move.
    if (Error err = moveAside(m)) {
      if (is(err, localfs::errSaveChanged)) return err;
      return errorf(
          "the switch stopped while moving the saves of %s to %s (files moved so far are there; run `kiv saves "
          "switch-account` again to finish): %w",
          m.slug, top, err);
    }
  }
  KIV_TRY(dropBaselines(lockDir, slugs));
  // The recorded games and their patterns carry over to the new account; only the owner changes.
  KIV_TRY(writeAccountIn(lockDir, server, accountID, ledger.Apps));
  KIV_TRY(removeSwitchTemps(top));
  // The backup must be durable before the journal is removed, because after that no run would come
  // back to finish it.
  if (Error err = syncBackupTree(top)) return errorf("the backup folder %s can't be made durable: %w", top, err);
  KIV_TRY(removeDurable(lockDir, localfs::kSwitchJournalName));

  std::string out = nowBelongLine(accountID, server);
  if (mode == kKeepLocal) {
    out += "the local save files were kept; each game's next sync compares them with this account's cloud save\n";
  } else {
    out += kiv::sprintf("%d local save file(s) were moved to %s; each game's next sync restores this account's cloud save\n",
                   moves.size(), top);
  }
  print(out);
  return {};
}

namespace {

struct switchFlags {
  bool keepLocal = false, yes = false;
};

// Shared by the parser and savesSwitchAccountFlags, so that the flags listed and the flags
// accepted can't drift apart.
void declareSwitchFlags(FlagSet& fs, switchFlags& f) {
  fs.boolVar(&f.keepLocal, "keep-local", false,
             "keep the save files on this computer (they sync with the new account from now on) instead of moving "
             "them to a backup");
  declareYesFlag(fs, f.yes);
}

}  // namespace

std::vector<flagInfo> savesSwitchAccountFlags() { return flagsOf(declareSwitchFlags); }

Error savesSwitchAccount(const Args& args) {
  switchFlags f;
  FlagSet fs("saves switch-account", FlagSet::Mode::exit);
  declareSwitchFlags(fs, f);
  // References, not copies: parse fills f on the next line, and copies taken here would stay
  // false.
  const bool &keepLocal = f.keepLocal, &yes = f.yes;
  KIV_TRY(fs.parse(args));
  if (!fs.args().empty()) return newError("usage: kiv saves switch-account [--keep-local] [--yes]");
  KIV_ASSIGN(creds c, loadCreds());
  KIV_ASSIGN(accountIdentity who, currentAccount(c.AccessToken));
  KIV_ASSIGN(std::string lockDir, localfs::saveLockDir());
  return switchAccountIn(lockDir, currentServer(), who.id, keepLocal ? kKeepLocal : kTakeCloud, yes);
}

}  // namespace kiv
