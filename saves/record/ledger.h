// The account ledger: "_account.json" in the lock folder ties this
// computer's cloud saves to one account on one server and remembers, per
// app, every save folder (as a root and a glob) whose files were synced.
// The first sync claims the computer; syncs of another account are refused
// until `kiv saves switch-account`; after each successful sync the app's
// record narrows to its current folders plus old ones that still hold
// files or are out of reach.
//
// Every read-modify-write happens under "_account.lock". The ledger and
// the switch journal are written in canonical JSON (one line, no trailing
// line break).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "localfs/locks.h"
#include "saves/locations/context.h"
#include "saves/locations/pattern.h"
#include "saves/record/owner.h"

namespace kiv {

// One save folder recorded for an app.
struct ledgerPattern {
  std::string Root;  // "root": absolute, links resolved; or "{INSTALL_DIR}"
  std::string Glob;  // "glob": the declaration below its token, parts joined by "/"
  bool CI = false;   // "ci" (left out when false): ASCII case folding

  // Root and Glob equal byte for byte (CI not compared).
  bool same(const ledgerPattern& o) const { return Root == o.Root && Glob == o.Glob; }
  // same, and a case-folding pattern is covered only by a case-folding one.
  bool coveredBy(const ledgerPattern& o) const { return same(o) && (o.CI || !CI); }
  bool installRelative() const { return Root == "{INSTALL_DIR}"; }
  // {"root":R,"glob":G} (plus ,"ci":true) with appendJSONString.
  std::string canonical() const;
  // The first 12 lower-case hex digits of sha256(canonical()): names the
  // pattern's backup folder.
  std::string namespaceID() const;
  friend bool operator==(const ledgerPattern&, const ledgerPattern&) = default;
};

struct accountApp {
  std::vector<ledgerPattern> Patterns;  // "patterns"; written as [] when empty
  friend bool operator==(const accountApp&, const accountApp&) = default;
};

// Keys are app slugs under localfs::appKey; std::map keeps them in byte order.
using accountApps = std::map<std::string, accountApp>;

struct machineAccount {
  std::string Server;     // "server": as stored (normalised when first written)
  std::string AccountID;  // "account_id"
  accountApps Apps;       // "apps"

  // Every app's patterns through normPatterns.
  void normalize();
  // The app keys in ascending byte order.
  std::vector<std::string> slugs() const;
};

// The account switch's journal, "_account.restoring".
struct switchJournal {
  std::string ToServer;   // "to_server": the new account's normalised server
  std::string ToAccount;  // "to_account"
  std::string Mode;       // "mode": "take-cloud" or "keep-local"
  std::string TS;         // "ts": UTC, RFC 3339 to the second with "Z"
  friend bool operator==(const switchJournal&, const switchJournal&) = default;
};

// The text of appendJSONString: the seven two-character escapes, \u00xx for
// other bytes below 0x20, every other byte copied (bad UTF-8, U+2028 too).
void appendJSONString(std::string& out, std::string_view text);

// Canonical JSON of the ledger and of the switch journal.
std::string canonicalJSON(const machineAccount& a);
std::string canonicalJSON(const switchJournal& j);

// Same-pattern duplicates merged (CI or'ed), sorted by Root then Glob.
std::vector<ledgerPattern> normPatterns(const std::vector<ledgerPattern>& list);

// The ledger's text, decoded leniently (unknown keys ignored, missing ones
// empty, keys matched regardless of ASCII case) and normalised. An error
// when it is not a ledger: bad JSON, a member of the wrong type, or an
// empty "server" or "account_id".
[[nodiscard]] Result<machineAccount> decodeAccount(std::string_view text);

struct ledgerRead {
  machineAccount account;  // normalised
  bool present = false;
};
// A missing file: absent, no error. Another read failure: the platform's
// error. Bad JSON or an empty "server" or "account_id": "unreadable cloud
// save account file %s; remove it to start over".
[[nodiscard]] Result<ledgerRead> readAccountIn(std::string_view lockDir);
// mkdirAllDurable(lockDir, 0700), then writeAtomic of encodeAccount; a
// write failure reads "record the cloud save account: %w".
[[nodiscard]] Error writeAccountIn(std::string_view lockDir, std::string_view server, std::string_view accountID,
                                   const accountApps& apps);
std::string encodeAccount(std::string_view server, std::string_view accountID, const accountApps& apps);

struct switchJournalRead {
  switchJournal journal;  // the fields that decode
  bool present = false;
};
// The fields of a journal's text that decode; the rest stay empty.
switchJournal decodeSwitchJournal(std::string_view text);
// A missing file: absent. Another read failure: the platform's error. Text
// that doesn't decode still counts as present.
[[nodiscard]] Result<switchJournalRead> readSwitchJournalIn(std::string_view lockDir);

// "a switch of this computer's cloud saves to account %s didn't finish;
// run `kiv saves switch-account` again (as that account)".
Error switchUnfinishedError(const switchJournal& j);
// "cloud saves on this computer belong to kiv account %s on %s; ..."
Error accountElsewhereError(std::string_view server, std::string_view accountID, const accountApps& apps);

// "" or a "blocked: " line for status: an unfinished switch, or a ledger of
// another server or account. Read failures count as absent.
std::string accountStatus(std::string_view server, std::string_view accountID);

// The app's compiled patterns in ledger form (roots resolved; patterns
// without a root here skipped, except {INSTALL_DIR}, recorded literally).
std::vector<ledgerPattern> ledgerPatterns(const saveContext& ctx, const std::vector<savePattern>& patterns);
// The root joined to the glob with the host's separator (none added after
// a root that already ends in one): how messages and listings show it.
std::string patternText(const ledgerPattern& p);
// A recorded pattern as a savePattern that the walk can use; nullopt for
// {INSTALL_DIR}, a relative root, or a glob without a literal first part.
std::optional<savePattern> compileLedgerPattern(const ledgerPattern& p);
// The root is absolute and, not following a final link, a folder.
bool rootPresent(const ledgerPattern& p);
// Whether the pattern may still cover a save file (true on any doubt).
bool matchesAnything(const ledgerPattern& p);

// The sync session's claim: under "_account.lock", refuse an unfinished
// switch or another account, else add patterns to the app's record (the
// first sync writes the ledger; a claim that adds nothing writes nothing).
// On every failure the file is left as it was.
[[nodiscard]] Error claimAccount(std::string_view lockDir, const saveOwner& owner, std::string_view slug,
                                 const std::vector<ledgerPattern>& patterns,
                                 const localfs::LockWaiter& waiter = localfs::LockWaiter::standard());
// After a successful push or pull: drop recorded folders that are no longer
// declared and hold no save files. Never fails: a problem is printed as
// "warning: could not record the save folders: %v".
// The walks run without the lock; the decision is taken again under it
// from the file as it is then.
void narrowScopes(std::string_view lockDir, const saveOwner& owner, std::string_view slug,
                  const std::vector<ledgerPattern>& patterns,
                  const localfs::LockWaiter& waiter = localfs::LockWaiter::standard());

}  // namespace kiv
