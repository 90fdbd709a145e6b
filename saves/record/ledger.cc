/*
 * Converts the account ledger and the switch journal between JSON text and structs, and decides
 * when the ledger changes. claimAccount adds an app's patterns and narrowScopes later drops those
 * found empty; both take the account lock, check for a switch journal, read the ledger under that
 * lock and save through writeAccountIn. Both compare pattern lists in the sorted, duplicate-free
 * form that normPatterns gives, so an unchanged record causes no write. ledgerPatterns turns
 * compiled save patterns into recorded ones, and compileLedgerPattern turns a recorded one back so
 * that matchesAnything can walk it.
 */
#include "saves/record/ledger.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/print.h"
#include "localfs/durable.h"
#include "localfs/locks.h"
#include "platform/fs.h"
#include "saves/locations/realdirs.h"
#include "saves/locations/reserved.h"
#include "saves/locations/walk.h"

namespace kiv {
namespace {

// The string style of ledgerPattern::canonical: only the escapes that JSON
// requires; every other byte, bad UTF-8 and U+2028/U+2029 included, copied.
constexpr JsonStringStyle kPatternKeyStyle{JsonStringStyle::BadUTF8::copy, false, false};

OrderedJson patternJSON(const ledgerPattern& p) {
  OrderedJson o = OrderedJson::object();
  o["root"] = p.Root;
  o["glob"] = p.Glob;
  if (p.CI) o["ci"] = true;
  return o;
}

// "*.sav", "slot?" and "**" count as wildcards; "Saves" is literal, and so is "[ab]", as brackets
// are not looked for.
bool wildcardPart(std::string_view part) {
  return part == "**" || part.find_first_of("*?") != std::string_view::npos;
}

// Decoding of "_account.json": a type mismatch anywhere fails the whole
// file, as it would leave the record half-read.
Error decodePattern(const Json& j, ledgerPattern& p) {
  KIV_TRY(expectObject(j, "ledger pattern"));
  KIV_TRY(readString(j, "root", p.Root));
  KIV_TRY(readString(j, "glob", p.Glob));
  return readBool(j, "ci", p.CI);
}

Error decodeApp(const Json& j, accountApp& app) {
  KIV_TRY(expectObject(j, "account app"));
  const Json* list = jsonField(j, "patterns");
  // A missing or null list leaves the app known but without patterns; another non-array value is
  // an error.
  if (!list || list->is_null()) return {};
  if (!list->is_array()) return errorf("json: cannot unmarshal %s into field \"patterns\"", jsonKind(*list));
  for (const auto& e : *list) {
    ledgerPattern p;
    KIV_TRY(decodePattern(e, p));
    app.Patterns.push_back(std::move(p));
  }
  return {};
}

// Fills a as it goes, so after an error it may hold part of the file; decodeAccount then returns
// the error and drops it.
Error decodeAccountInto(std::string_view text, machineAccount& a) {
  KIV_ASSIGN(Json j, parseJson(text));
  // The file holds one object; anything else is not a ledger.
  if (!j.is_object()) return errorf("json: cannot unmarshal %s into machine account", jsonKind(j));
  KIV_TRY(readString(j, "server", a.Server));
  KIV_TRY(readString(j, "account_id", a.AccountID));
  const Json* apps = jsonField(j, "apps");
  if (!apps || apps->is_null()) return {};
  if (!apps->is_object()) return errorf("json: cannot unmarshal %s into field \"apps\"", jsonKind(*apps));
  for (auto it = apps->begin(); it != apps->end(); ++it) {
    accountApp app;
    KIV_TRY(decodeApp(it.value(), app));
    a.Apps[it.key()] = std::move(app);
  }
  return {};
}

// The recorded patterns of the app, or none.
std::vector<ledgerPattern> patternsOf(const accountApps& apps, const std::string& key) {
  auto it = apps.find(key);
  return it == apps.end() ? std::vector<ledgerPattern>{} : it->second.Patterns;
}

// Just the ledger's server is normalised here, so owner.Server must already be in normalised form
// or the comparison fails for the same account.
bool ownedBy(const machineAccount& a, const saveOwner& owner) {
  return normalizeServer(a.Server) == owner.Server && a.AccountID == owner.AccountID;
}

bool coveredByAny(const ledgerPattern& p, const std::vector<ledgerPattern>& list) {
  return std::any_of(list.begin(), list.end(), [&](const ledgerPattern& o) { return p.coveredBy(o); });
}

// The body of narrowScopes; any error becomes its warning.
Error narrow(std::string_view lockDir, const saveOwner& owner, std::string_view slug,
             const std::vector<ledgerPattern>& patterns, const localfs::LockWaiter& waiter) {
  const std::string key = localfs::appKey(slug);

  // The slow part, walking folders, runs without the account lock.
  KIV_ASSIGN(ledgerRead before, readAccountIn(lockDir));
  // With no ledger, or one that now belongs to another account, there is nothing of this owner's
  // to narrow, and that is no error.
  if (!before.present || !ownedBy(before.account, owner)) return {};
  std::vector<ledgerPattern> candidates;
  for (const auto& p : patternsOf(before.account.Apps, key)) {
    if (coveredByAny(p, patterns)) continue;
    // The root is checked on both sides of the walk: a drive that went away
    // meanwhile makes an empty walk, which must not count as "no files".
    if (rootPresent(p) && !matchesAnything(p) && rootPresent(p)) candidates.push_back(p);
  }

  // Under the lock, everything is decided again from the file as it is now,
  // so that a change made meanwhile by another process is kept.
  KIV_ASSIGN(localfs::Lock lock, localfs::lockAccountIn(lockDir, waiter));
  // A switch may have begun during the walks. While its journal exists the ledger is left
  // untouched.
  KIV_ASSIGN(switchJournalRead journal, readSwitchJournalIn(lockDir));
  if (journal.present) return {};
  KIV_ASSIGN(ledgerRead now, readAccountIn(lockDir));
  if (!now.present || !ownedBy(now.account, owner)) return {};
  auto app = now.account.Apps.find(key);
  // An app that has left the ledger meanwhile is not put back.
  if (app == now.account.Apps.end()) return {};
  // A root that vanished after its walk leaves the candidates, so its pattern stays recorded until
  // the folder can be looked at again.
  std::erase_if(candidates, [](const ledgerPattern& p) { return !rootPresent(p); });

  // Starts from the declared patterns and adds each recorded one that is neither covered nor a
  // candidate. With A declared and A, B, C recorded, where B's walk found nothing and C has files,
  // the result is A, C. A pattern recorded during the walks is no candidate, so it stays too.
  std::vector<ledgerPattern> next = patterns;
  for (const auto& p : app->second.Patterns) {
    if (coveredByAny(p, patterns)) continue;
    // Compares CI as well: a pattern that became case-folding since the first read no longer
    // equals its candidate and is kept.
    if (std::find(candidates.begin(), candidates.end(), p) != candidates.end()) continue;
    next.push_back(p);
  }
  // Merges a kept case-folding pattern with a declared one of the same root and glob. The result
  // folds case, so the old pattern's wider reach isn't lost while it still has files.
  next = normPatterns(next);
  if (next == app->second.Patterns) return {};
  app->second.Patterns = std::move(next);
  return writeAccountIn(lockDir, now.account.Server, now.account.AccountID, now.account.Apps);
}

}  // namespace

// ---- records ------------------------------------------------------------------

std::string ledgerPattern::canonical() const {
  // This text is the input of namespaceID's hash, so a change to its key order, spacing or escapes
  // would give existing patterns other backup folder names. Root "/a" with glob "b" gives
  // {"root":"/a","glob":"b"}, and CI adds ,"ci":true before the brace, hence another ID.
  std::string out = "{\"root\":";
  appendJSONString(out, Root);
  out += ",\"glob\":";
  appendJSONString(out, Glob);
  if (CI) out += ",\"ci\":true";
  out += '}';
  return out;
}

std::string ledgerPattern::namespaceID() const { return hexDigest(sha256(canonical())).substr(0, 12); }

void machineAccount::normalize() {
  for (auto& [key, app] : Apps) app.Patterns = normPatterns(app.Patterns);
}

std::vector<std::string> machineAccount::slugs() const {
  std::vector<std::string> out;
  out.reserve(Apps.size());
  for (const auto& [key, app] : Apps) out.push_back(key);  // std::map: byte order already
  return out;
}

void appendJSONString(std::string& out, std::string_view text) {
  appendJSONStringWith(out, text, kPatternKeyStyle);
}

// Writes patterns in the order they have, without sorting or merging. Equal records give equal
// text only if the account was normalised first, as encodeAccount does.
std::string canonicalJSON(const machineAccount& a) {
  OrderedJson apps = OrderedJson::object();
  for (const auto& [key, app] : a.Apps) {
    OrderedJson list = OrderedJson::array();
    for (const auto& p : app.Patterns) list.push_back(patternJSON(p));
    OrderedJson entry = OrderedJson::object();
    entry["patterns"] = std::move(list);
    apps[key] = std::move(entry);
  }
  OrderedJson o = OrderedJson::object();
  o["server"] = a.Server;
  o["account_id"] = a.AccountID;
  o["apps"] = std::move(apps);
  return encodeCanonical(o);
}

std::string canonicalJSON(const switchJournal& j) {
  OrderedJson o = OrderedJson::object();
  o["to_server"] = j.ToServer;
  o["to_account"] = j.ToAccount;
  o["mode"] = j.Mode;
  o["ts"] = j.TS;
  return encodeCanonical(o);
}

// Entries with the same root and glob become one that folds case if either did: {R,G} and {R,G,ci}
// give {R,G,ci}. No two kept entries then tie in the sort, so the result doesn't depend on the
// input order.
std::vector<ledgerPattern> normPatterns(const std::vector<ledgerPattern>& list) {
  std::vector<ledgerPattern> kept;
  kept.reserve(list.size());
  for (const auto& p : list) {
    auto same = std::find_if(kept.begin(), kept.end(), [&](const ledgerPattern& k) { return k.same(p); });
    if (same != kept.end()) {
      same->CI = same->CI || p.CI;
    } else {
      kept.push_back(p);
    }
  }
  std::sort(kept.begin(), kept.end(), [](const ledgerPattern& a, const ledgerPattern& b) {
    return a.Root != b.Root ? a.Root < b.Root : a.Glob < b.Glob;
  });
  return kept;
}

// ---- files --------------------------------------------------------------------

Result<machineAccount> decodeAccount(std::string_view text) {
  machineAccount a;
  KIV_TRY(decodeAccountInto(text, a));
  // Missing members decode as empty without an error, so "{}" gets this far and is refused here.
  if (a.Server.empty()) return fail(newError("the account file names no server"));
  if (a.AccountID.empty()) return fail(newError("the account file names no account"));
  a.normalize();
  return a;
}

Result<ledgerRead> readAccountIn(std::string_view lockDir) {
  const std::string path = nativepath::join(lockDir, localfs::kAccountLedgerName);
  auto text = platform::readFile(path);
  if (!text) {
    if (platform::isNotExist(text.error())) return ledgerRead{};
    return fail(text.error());
  }
  auto a = decodeAccount(*text);
  // Damage is reported instead of counting as absent; otherwise claimAccount would write a fresh
  // ledger over the file and lose the recorded owner and folders.
  if (!a) return fail(errorf("unreadable cloud save account file %s; remove it to start over", path));
  return ledgerRead{std::move(*a), true};
}

std::string encodeAccount(std::string_view server, std::string_view accountID, const accountApps& apps) {
  machineAccount a{std::string(server), std::string(accountID), apps};
  a.normalize();
  return canonicalJSON(a);
}

// Takes no lock itself: the caller must hold the account lock from its read of the ledger to this
// write, or a change by another process could be overwritten.
Error writeAccountIn(std::string_view lockDir, std::string_view server, std::string_view accountID,
                     const accountApps& apps) {
  KIV_TRY(localfs::mkdirAllDurable(lockDir, 0700));
  if (Error err = localfs::writeAtomic(lockDir, localfs::kAccountLedgerName, encodeAccount(server, accountID, apps))) {
    return errorf("record the cloud save account: %w", err);
  }
  return {};
}

switchJournal decodeSwitchJournal(std::string_view text) {
  // The journal's existence alone blocks syncs: whatever doesn't decode is
  // left empty and not reported.
  switchJournal out;
  if (auto j = parseJson(text); j && j->is_object()) {
    // Each field is read on its own, so a wrong type in one doesn't cost the others: a numeric
    // "mode" still leaves "to_account" for the error message.
    readString(*j, "to_server", out.ToServer).ignore();
    readString(*j, "to_account", out.ToAccount).ignore();
    readString(*j, "mode", out.Mode).ignore();
    readString(*j, "ts", out.TS).ignore();
  }
  return out;
}

Result<switchJournalRead> readSwitchJournalIn(std::string_view lockDir) {
  auto text = platform::readFile(nativepath::join(lockDir, localfs::kSwitchJournalName));
  if (!text) {
    if (platform::isNotExist(text.error())) return switchJournalRead{};
    return fail(text.error());
  }
  return switchJournalRead{decodeSwitchJournal(*text), true};
}

// ---- errors and status ----------------------------------------------------------

Error switchUnfinishedError(const switchJournal& j) {
  return errorf(
      "a switch of this computer's cloud saves to account %s didn't finish; run `kiv saves switch-account` again "
      "(as that account)",
      j.ToAccount);
}

// The arguments name the account that the ledger holds, not the one being refused.
Error accountElsewhereError(std::string_view server, std::string_view accountID, const accountApps&) {
  return errorf(
      "cloud saves on this computer belong to kiv account %s on %s; to switch them to this account run `kiv saves "
      "switch-account` (or sign in as that account)",
      accountID, normalizeServer(server));
}

// Checks the journal before the ledger, as claimAccount does, so status gives the same reason as a
// refused sync. The server passed in must already be normalised.
std::string accountStatus(std::string_view server, std::string_view accountID) {
  auto dir = localfs::saveLockDir();
  if (!dir) return "";
  if (auto j = readSwitchJournalIn(*dir); j && j->present) {
    return "blocked: " + switchUnfinishedError(j->journal).message();
  }
  if (auto l = readAccountIn(*dir); l && l->present) {
    if (normalizeServer(l->account.Server) != server || l->account.AccountID != accountID) {
      return "blocked: " + accountElsewhereError(l->account.Server, l->account.AccountID, l->account.Apps).message();
    }
  }
  return "";
}

// ---- patterns -------------------------------------------------------------------

std::vector<ledgerPattern> ledgerPatterns(const saveContext&, const std::vector<savePattern>& patterns) {
  std::vector<ledgerPattern> out;
  out.reserve(patterns.size());
  for (const auto& pat : patterns) {
    ledgerPattern p;
    // Tested before the root, so an install-relative pattern is recorded by its token even when no
    // root is known, and doesn't depend on where the app is installed.
    if (pat.tok == "{INSTALL_DIR}") {
      p.Root = "{INSTALL_DIR}";
    } else if (!pat.root) {
      continue;
    } else {
      p.Root = realRootOr(pat.root->path);
    }
    std::vector<std::string> parts = slashParts(pat.src);
    for (size_t i = 1; i < parts.size(); ++i) {
      if (i > 1) p.Glob += '/';
      p.Glob += parts[i];
    }
    p.CI = pat.ci;
    out.push_back(std::move(p));
  }
  return normPatterns(out);
}

std::string patternText(const ledgerPattern& p) { return appendPart(nativeFlavour, p.Root, p.Glob); }

// A nullopt makes matchesAnything answer true, so narrow keeps such a pattern on record unless the
// app still declares it anyway.
std::optional<savePattern> compileLedgerPattern(const ledgerPattern& p) {
  if (p.installRelative() || !isAbsOn(nativeFlavour, p.Root) || p.Glob.empty()) return std::nullopt;
  std::vector<std::string> parts = slashParts(p.Glob);
  for (const auto& part : parts) {
    // A ".." part could lead the walk out of the recorded root.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  if (wildcardPart(parts[0])) return std::nullopt;

  savePattern pat;
  pat.src = patternText(p);
  pat.root = saveRoot{"LEDGER", p.Root};
  pat.ci = p.CI;
  pat.flavour = nativeFlavour;
  assignPatternParts(pat, parts);
  return pat;
}

// A failed lstat also gives false. In narrow that means "can't tell", so the pattern is kept
// rather than dropped.
bool rootPresent(const ledgerPattern& p) {
  if (!isAbsOn(nativeFlavour, p.Root)) return false;
  auto info = platform::lstat(p.Root);
  return info && info->isDir();
}

bool matchesAnything(const ledgerPattern& p) {
  std::optional<savePattern> pat = compileLedgerPattern(p);
  if (!pat) return true;  // never treated as empty
  // Not a failure but a signal: the callback returns it at the first save file, which ends the
  // walk early.
  static const Error found = newError("found");
  dirCache cache(reservedDirs());
  Error err = walk(saveContext{}, *pat, cache, [&](std::string_view logical, std::string_view real) -> Error {
    // Both paths are checked, since a link outside the reserved folders may lead into one. Files
    // there don't count as saves.
    if (cache.isReserved(logical) || cache.isReserved(real)) return {};
    return found;
  });
  // Any error, a budget or a file error as much as a find, means the folder
  // may still hold save files.
  return bool(err);
}

// ---- claiming and narrowing -------------------------------------------------------

Error claimAccount(std::string_view lockDir, const saveOwner& owner, std::string_view slug,
                   const std::vector<ledgerPattern>& patterns, const localfs::LockWaiter& waiter) {
  KIV_ASSIGN(localfs::Lock lock, localfs::lockAccountIn(lockDir, waiter));
  KIV_ASSIGN(switchJournalRead journal, readSwitchJournalIn(lockDir));
  // Comes before the ledger is read, because during an unfinished switch the recorded owner can't
  // settle whose saves these are.
  if (journal.present) return switchUnfinishedError(journal.journal);
  KIV_ASSIGN(ledgerRead ledger, readAccountIn(lockDir));

  machineAccount a;
  if (ledger.present) {
    if (!ownedBy(ledger.account, owner)) {
      return accountElsewhereError(ledger.account.Server, ledger.account.AccountID, ledger.account.Apps);
    }
    a = std::move(ledger.account);
  } else {
    // First claim: the server is stored just as the owner gives it.
    a.Server = owner.Server;
    a.AccountID = owner.AccountID;
  }

  const std::string key = localfs::appKey(slug);
  auto app = a.Apps.find(key);
  const bool known = app != a.Apps.end();
  std::vector<ledgerPattern> merged = known ? app->second.Patterns : std::vector<ledgerPattern>{};
  merged.insert(merged.end(), patterns.begin(), patterns.end());
  merged = normPatterns(merged);
  // Both lists are normalised, so this compares content. Claiming A again on a record of A writes
  // nothing; claiming B gives A, B and writes, as does A when it newly folds case. An app not yet
  // known is written even with no patterns, so that its key exists.
  if (ledger.present && known && merged == app->second.Patterns) return {};
  a.Apps[key].Patterns = std::move(merged);
  return writeAccountIn(lockDir, a.Server, a.AccountID, a.Apps);
}

void narrowScopes(std::string_view lockDir, const saveOwner& owner, std::string_view slug,
                  const std::vector<ledgerPattern>& patterns, const localfs::LockWaiter& waiter) {
  // An error ends here as a warning, since the sync itself has already succeeded; the record then
  // keeps more folders than needed until a later narrowing.
  if (Error err = narrow(lockDir, owner, slug, patterns, waiter)) {
    std::string line = kiv::sprintf("warning: could not record the save folders: %v\n", err);
    printErr(line);
  }
}

}  // namespace kiv
