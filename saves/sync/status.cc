/*
 * Builds the report of how an app's local saves stand against its cloud save, as aligned text or
 * as JSON. savesStatus gathers slug, metadata, account and recorded state first, then scans the
 * local files and passes the results through a chain of verdicts: account, changed save paths,
 * then the comparison of fingerprint and cloud sha with the last recorded sync. Verdicts are plain
 * strings, and later steps search them for "run: kiv saves push" and "run: kiv saves pull" to
 * refine them, so their wording steers control flow. No sync session is opened: the restore
 * journal and the desktop marker are read through a bare syncSession that holds no locks.
 */
#include "saves/sync/status.h"

#include <cstdio>

#include "base/config.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/print.h"
#include "cmd/kiv/commands.h"
#include "cmd/kiv/creds.h"
#include "localfs/locks.h"
#include "saves/record/ledger.h"
#include "saves/archive/pack.h"
#include "saves/locations/folder_finders.h"
#include "saves/locations/pairing.h"
#include "saves/sync/session.h"
#include "saves/record/slug.h"

namespace kiv {

// ---- the comparisons ---------------------------------------------------------

Result<localSaveSet> localSaves(const saveMetadata& meta, const saveContext& ctx) {
  // The scan consumes the collected list and hands the files back with their fingerprint and
  // count. compareVerdict and statusBlocked read an empty fingerprint as "no local saves".
  KIV_ASSIGN(std::vector<saveFile> files, collectFiles(meta.SavePaths, ctx));
  KIV_ASSIGN(localScan scan, scanLocal(std::move(files)));
  return localSaveSet{std::move(scan.fp), static_cast<int>(scan.count), std::move(scan.files)};
}

// A missing LocalFP means no sync was recorded and is kept apart from a recorded fingerprint that
// differs: compareVerdict answers "unverified" for the first and "conflict" for the second when
// the cloud changed too.
localChange localChangeOf(const syncState& st, std::string_view fp) {
  if (!st.LocalFP) return localChange::unrecorded;
  return *st.LocalFP == fp ? localChange::same : localChange::changed;
}

// With no cloud save and no recorded sync both strings are empty, which counts as unchanged.
bool cloudChanged(const syncState& st, std::string_view cloudSHA) { return cloudSHA != st.ServerSHA256; }

// One pattern without a root here is enough to block, and the first one found is named. A failure
// to resolve the patterns comes back as an error too, so a caller that just tests the result
// treats it as blocked.
Error uploadBlocked(const saveContext& ctx, const saveMetadata& meta) {
  KIV_ASSIGN(std::vector<savePattern> patterns, savePatterns(ctx, meta.SavePaths));
  for (const savePattern& p : patterns) {
    if (p.root) continue;
    return errorf(
        "this game also saves under %s, which this client can't reach; upload from the kiv desktop app with the "
        "game installed",
        p.tok);
  }
  return {};
}

// An empty result means the save paths raise no objection and the caller goes on to
// compareVerdict. Otherwise, local files that are changed or unrecorded give a conflict, while no
// files, or files matching the record, give server-ahead.
std::string statusBlocked(const saveMetadata& meta, const std::vector<savePattern>& patterns,
                          std::string_view localFP, const syncState& st) {
  if (staleReason(st, patterns, meta).empty()) return {};
  if (!localFP.empty() && localChangeOf(st, localFP) != localChange::same) return "conflict (save paths changed)";
  return "server-ahead (save paths changed; run: kiv saves pull)";
}

namespace {

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string unpairedWindowsNote(const std::vector<std::string>& roots, std::string_view reason) {
  return sprintf(
      "note: the cloud save holds files under Windows save folders (%s), and the app declares no linux save paths "
      "that pair with them: %s\n",
      joinComma(roots), reason);
}

// The text keeps "server-ahead" as its first word, which savesStatus reports as the JSON status,
// but doesn't contain the "run: kiv saves pull" advice.
std::string unpairedWindowsVerdict(const std::vector<std::string>& roots) {
  return sprintf(
      "server-ahead (a pull can't place the cloud save's files under %s: the app declares no linux save paths that "
      "pair with them)",
      joinComma(roots));
}

namespace {

// A session-less view of the per-app files in the lock folder: status
// reads them without taking a lock.
syncSession filesOf(std::string_view lockDir, std::string_view slug) {
  // The owner stays empty and the locks are default-constructed, so use this for methods that need
  // just dir and slug, such as journal() and checkManaged().
  syncSession s;
  s.dir = std::string(lockDir);
  s.slug = std::string(slug);
  return s;
}

// A journal that can't be read counts as absent here.
std::optional<restoreJournal> journalIn(std::string_view lockDir, std::string_view slug) {
  auto j = filesOf(lockDir, slug).journal();
  if (!j || !j->present) return std::nullopt;
  return j->journal;
}

}  // namespace

// Replaces a verdict that advises a push when that push would be refused. An incomplete restore is
// tested before unreachable folders, so it wins when both apply; with neither, the verdict comes
// back unchanged.
std::string pushBlockedHead(std::string_view slug, const saveContext& ctx, const saveMetadata& meta,
                            std::string_view verdict, const syncState& st) {
  if (auto dir = localfs::saveLockDir()) {
    if (journalIn(*dir, slug) || !st.legacyIncomplete.empty()) {
      return sprintf("blocked: the last restore of the cloud save didn't complete; run: kiv saves pull %s --force",
                     slug);
    }
  }
  if (uploadBlocked(ctx, meta)) return "local-ahead (download-only on this client: upload from the kiv desktop app)";
  return std::string(verdict);
}

// Compares both sides with the last sync. For example, with a recorded fingerprint "f1", an
// unchanged cloud sha and no local files left, local is "changed" but files is false, so the
// answer is server-ahead: vanished saves are never offered for a push.
std::string compareVerdict(const syncState& st, std::string_view fp, std::string_view cloudSHA) {
  bool cloud = cloudChanged(st, cloudSHA);
  localChange local = localChangeOf(st, fp);
  bool files = !fp.empty();
  if (!cloud && local == localChange::same) return "in-sync";
  if (files) {
    // This covers unrecorded files as well: a first save with no cloud copy (both shas empty) is
    // local-ahead.
    if (!cloud) return "local-ahead (run: kiv saves push)";
    if (local == localChange::same) return "server-ahead (run: kiv saves pull)";
    if (local == localChange::unrecorded) {
      return "unverified (the cloud changed and no sync record covers these local saves; kiv saves pull "
             "compares contents first)";
    }
    return "conflict (both local and cloud changed since last sync)";
  }
  // No saves on either side, so there is nothing to move even if the record differs.
  if (cloudSHA.empty()) return "in-sync";
  return "server-ahead (run: kiv saves pull)";
}

namespace {

struct statusInput {
  std::string slug;
  saveMetadata meta;
  std::string server;
  accountIdentity who;
  syncState st;
};

// The steps run in order and the first failure ends the command, before anything is printed.
Result<statusInput> readStatusInput(const Args& args) {
  statusInput in;
  KIV_ASSIGN(in.slug, savesSlug(args, "status"));
  KIV_ASSIGN(creds c, loadCreds());
  KIV_ASSIGN(in.meta, fetchSaveMeta(in.slug, c.AccessToken));
  // The account and the state are read even for an app that declares
  // nothing for this OS: the notes (a legacy incomplete restore) come from
  // the state all the same.
  KIV_ASSIGN(in.who, currentAccount(c.AccessToken));
  in.server = currentServer();
  KIV_ASSIGN(std::string root, saveStateRoot());
  KIV_ASSIGN(in.st, readSyncStateIn(root, in.server, in.who.id, in.who.userName, in.slug));
  return in;
}

// Each line must start with "note:   " and end in a newline, because noteList splits the text on
// that form.
std::string notesOf(const statusInput& in, const Result<std::vector<savePattern>>& patterns) {
  auto dir = localfs::saveLockDir();
  if (!dir) return {};
  std::string out;
  if (Error err = filesOf(*dir, in.slug).checkManaged()) out += sprintf("note:   %v; the CLI only reports\n", err);
  if (patterns && in.meta.declares(nativeOSKey)) {
    for (const std::string& note : skippedNotes(*patterns)) {
      // Swaps the six-character "note: " head for the padded one, so the text lines up with "app:
      // ".
      out += "note:   " + note.substr(std::string_view("note: ").size()) + "\n";
    }
    if (std::string reason = staleReason(in.st, *patterns, in.meta); !reason.empty()) {
      out += sprintf("note:   %s; run `kiv saves pull %s` before pushing\n", reason, in.slug);
    }
  }
  // The journal takes precedence; the state's legacy marker is reported when there is no journal,
  // so one restore isn't noted twice.
  if (auto j = journalIn(*dir, in.slug)) {
    out += sprintf(
        "note:   a restore of cloud save %s didn't complete here; unforced pushes are refused until `kiv saves pull "
        "%s --force` completes or `kiv saves push %s --force` replaces it\n",
        shortHash(j->CloudSHA), in.slug, in.slug);
  } else if (!in.st.legacyIncomplete.empty()) {
    out += sprintf("note:   the last restore of cloud save %s was incomplete; run `kiv saves pull %s --force`\n",
                   shortHash(in.st.legacyIncomplete), in.slug);
  }
  return out;
}

// The Windows save folders that the last pull of this very cloud save met
// and couldn't place, while the lists still don't pair.
std::vector<std::string> unplacedWindowsRoots(const statusInput& in, const saveContext& ctx) {
  if (ctx.osKey != "linux" || speaksWindowsForm(ctx, in.meta.SavePaths)) return {};
  auto dir = localfs::saveLockDir();
  if (!dir) return {};
  auto j = journalIn(*dir, in.slug);
  // A journal for another cloud sha says nothing about the current save, whose files may well be
  // placeable.
  if (!j || j->CloudSHA != in.meta.cloudSHA()) return {};
  return j->UnplacedRoots;
}

}  // namespace

namespace {

// The notes as --json lists them: each "note:   " line without its head.
OrderedJson noteList(std::string_view notes) {
  // "note:   a\nnote:   b\n" becomes ["a", "b"]: after the last newline the remainder is empty and
  // the loop stops, so no blank entry is added.
  OrderedJson list = OrderedJson::array();
  constexpr std::string_view head = "note:   ";
  while (!notes.empty()) {
    size_t end = notes.find('\n');
    std::string_view line = notes.substr(0, end);
    if (line.starts_with(head)) line.remove_prefix(head.size());
    list.push_back(std::string(line));
    notes = end == std::string_view::npos ? std::string_view() : notes.substr(end + 1);
  }
  return list;
}

// The local save folders, one per resolved root and declared path below it.
OrderedJson saveFolderList(const saveContext& ctx, const Result<std::vector<savePattern>>& patterns) {
  OrderedJson list = OrderedJson::array();
  if (!patterns) return list;
  for (const ledgerPattern& p : ledgerPatterns(ctx, *patterns)) {
    list.push_back(OrderedJson{{"root", p.Root}, {"glob", p.Glob}, {"path", patternText(p)}});
  }
  return list;
}

}  // namespace

Error savesStatus(const Args& args) {
  Args rest = args;
  // The flag is taken out of the copy first, so that savesSlug sees the remaining arguments.
  const bool json = takeJSONFlag(rest);
  KIV_ASSIGN(statusInput in, readStatusInput(rest));
  saveContext ctx = nativeSaveContext();
  std::string out = sprintf("app:    %s\n", in.slug);
  std::string cloud = shortHash(in.meta.cloudSHA());
  bool declared = in.meta.declares(nativeOSKey);
  auto patterns = savePatterns(ctx, in.meta.SavePaths);
  // Starts as an empty success, so an undeclared app doesn't look like a failed scan. A pattern
  // error is carried over into local, which is why *patterns may be dereferenced once local holds
  // a value.
  Result<localSaveSet> local = localSaveSet{};
  if (!patterns) {
    local = std::unexpected(patterns.error());
  } else if (declared) {
    local = localSaves(in.meta, ctx);
  }

  // Every key is set up front, so all three branches below yield the same keys in the same order,
  // with null where a branch has no value.
  OrderedJson result;
  result["app"] = in.slug;
  result["os"] = nativeOSKey;
  result["declared"] = declared;
  result["local_files"] = nullptr;
  result["local_fingerprint"] = nullptr;
  result["local_error"] = nullptr;
  result["cloud_sha256"] = in.meta.cloudSHA();
  result["status"] = nullptr;
  result["verdict"] = nullptr;
  if (!declared) {
    std::string verdict =
        sprintf("%s (the publisher declares no save paths for it)", savesOffError(std::string(nativeOSKey)).message());
    out += sprintf("os:     %s\ncloud:  %s\nstatus: %s\n", nativeOSKey, cloud, verdict);
    result["status"] = "off";
    result["verdict"] = verdict;
  } else if (!local) {
    out += sprintf("os:     %s\nlocal:  can't scan: %v\ncloud:  %s\n", nativeOSKey, local.error(), cloud);
    result["local_error"] = local.error().message();
  } else {
    // The first non-empty verdict wins: account, then changed save paths, then the comparison.
    std::string verdict = accountStatus(in.server, in.who.id);
    if (verdict.empty()) verdict = statusBlocked(in.meta, *patterns, local->fp, in.st);
    if (verdict.empty()) {
      verdict = compareVerdict(in.st, local->fp, in.meta.cloudSHA());
      if (verdict.find("run: kiv saves push") != std::string::npos) {
        verdict = pushBlockedHead(in.slug, ctx, in.meta, verdict, in.st);
      }
    }
    // A pull here has already failed to place this cloud save's Windows
    // files: sending the user back to it would be a loop.
    if (verdict.find("run: kiv saves pull") != std::string::npos) {
      // The search also matches the "blocked" text from pushBlockedHead, which names a pull too,
      // so a blocked push can end up as this verdict.
      if (auto roots = unplacedWindowsRoots(in, ctx); !roots.empty()) verdict = unpairedWindowsVerdict(roots);
    }
    out += sprintf("os:     %s (%d local file(s) match save_paths)\nlocal:  %s\ncloud:  %s\nstatus: %s\n", nativeOSKey,
                   local->count, shortHash(local->fp), cloud, verdict);
    result["local_files"] = local->count;
    result["local_fingerprint"] = local->fp;
    // The verdict's first word: in-sync, local-ahead, server-ahead,
    // unverified, conflict or blocked.
    result["status"] = verdict.substr(0, verdict.find_first_of(" :("));
    result["verdict"] = verdict;
  }
  // Notes are gathered for every branch, including an app that is off or a scan that failed.
  std::string notes = notesOf(in, patterns);
  if (json) {
    result["notes"] = noteList(notes);
    result["save_folders"] = saveFolderList(ctx, patterns);
    printJSON(encodeIndent(result));
    return {};
  }
  printOut(out + notes);
  return {};
}

}  // namespace kiv
