/*
 * Holds the push side of saves syncing and the steps that pulls share with it. A command enters
 * through runSavesSync, which opens the session, prepares it and hands the prepared metadata and
 * context to a body such as pushPrepared. The sync state ties the steps together: it names the
 * cloud save last agreed on and the fingerprint of the local files at that point, and a push
 * compares both sides with it before uploading. The state moves to a new baseline only once the
 * cloud is known to hold the local files, by upload or by adoption. What happened travels back in
 * a syncReport, which becomes the --json output.
 */
#include "saves/sync/push.h"

#include <span>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "cmd/kiv/commands.h"
#include "base/print.h"
#include "localfs/durable.h"
#include "saves/record/ledger.h"
#include "saves/archive/pack.h"
#include "saves/archive/scan.h"
#include "saves/locations/pairing.h"
#include "saves/locations/pattern.h"
#include "saves/record/slug.h"
#include "saves/record/state.h"
#include "saves/sync/leftovers.h"
#include "saves/sync/status.h"
#include "saves/sync/transfer.h"

namespace kiv {

namespace {

// A view without a copy: the string must outlive every use of the span. The same holds for textOf
// below.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view textOf(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Reads s.patterns, which syncPrep fills, so it may only run after a successful preparation.
void narrow(const syncSession& s) { narrowScopes(s.dir, s.owner, s.slug, s.patterns); }

}  // namespace

Error recordState(const syncSession& s, std::string_view slug, const syncState& st) {
  Error err = writeSyncState(s.owner.Server, s.owner.AccountID, slug, st);
  if (as<localfs::notDurableError>(err)) {
    printErr(sprintf("warning: the sync state was recorded, but it may not survive a power cut: %v\n", err));
    return {};
  }
  return err;
}

// The off check comes first, so a session that is off returns before leftovers are removed or the
// account is claimed. Credentials and slug go unused because the session already carries its owner
// and slug.
Result<preparedSync> syncPrep(syncSession& s, const creds&, std::string_view) {
  if (s.off) return fail(makeError<savesOffError>(std::string(nativeOSKey)));
  preparedSync p{s.meta, nativeSaveContext()};
  KIV_ASSIGN(std::vector<savePattern> patterns, savePatterns(p.ctx, p.meta.SavePaths));
  KIV_TRY(s.checkManaged());
  removeLeftovers(patterns);
  // Stored before the claim because the claim takes them from the session, and narrow() reads them
  // again once a push has settled.
  s.patterns = ledgerPatterns(p.ctx, patterns);
  KIV_TRY(claimAccount(s.dir, s.owner, s.slug, s.patterns));
  for (const std::string& note : skippedNotes(patterns)) printErr(note + "\n");
  return p;
}

// Callers must tell three outcomes apart: a filled optional (go on), an empty one (off, message
// already printed, success) and an error.
Result<std::optional<preparedSync>> syncPrepOrOff(syncSession& s, const creds& c, std::string_view slug, bool force) {
  auto prep = syncPrep(s, c, slug);
  if (prep) return std::optional<preparedSync>(std::move(*prep));
  if (auto* off = as<savesOffError>(prep.error()); off && !force) {
    printOut(off->message() + "\n");
    return std::optional<preparedSync>();
  }
  return fail(prep.error());
}

Error conflictAlert(std::string_view verb, std::string_view slug) {
  // The verb is capitalised to open a sentence and gets "ing" from the format: "push" becomes
  // "Pushing now would overwrite...". Only an ASCII lower-case first letter changes, and an empty
  // verb is left alone.
  std::string capital(verb);
  if (!capital.empty() && capital[0] >= 'a' && capital[0] <= 'z') capital[0] = char(capital[0] - 'a' + 'A');
  printErr(sprintf(
      "\n⚠  Cloud save conflict\n"
      "   Both your local save and the cloud save have changed since your last sync.\n"
      "   %sing now would overwrite the other side's changes, so nothing was changed.\n\n"
      "   To keep your LOCAL save:  kiv saves push %s --force\n"
      "   To take the CLOUD save:   kiv saves pull %s --force\n\n",
      capital, slug, slug));
  return errChooseSide;
}

Result<bool> adoptIfSame(std::string_view server, std::string_view accountID, std::string_view slug,
                         std::string_view token, const saveMetadata& meta, const saveContext& ctx,
                         std::string_view localFP) {
  KIV_ASSIGN(std::string blob, fetchVerifiedBlob(slug, token, meta));
  KIV_ASSIGN(saveScan scan, scanArchive(bytesOf(blob), ctx, meta.SavePaths, false));
  // The fingerprint alone isn't enough: members with no place on this computer would be lost from
  // view, so any unmapped member rules adoption out.
  if (!scan.unmapped.empty() || scan.fp() != localFP) return false;
  KIV_TRY(writeSyncState(server, accountID, slug, baseline(meta, meta.SHA256, localFP, scan.skippedRoots)));
  return true;
}

// For callers that need no report: what the body did is dropped and only its error comes back.
Error afterPrep(syncSession& s, const creds& c, std::string_view slug, bool force, preparedBody body) {
  KIV_ASSIGN(std::optional<preparedSync> prep, syncPrepOrOff(s, c, slug, force));
  if (!prep) return {};
  syncReport report;
  return body(s, c, slug, force, *prep, report);
}

Error pushWith(syncSession& s, const creds& c, std::string_view slug, bool force) {
  return afterPrep(s, c, slug, force, pushPrepared);
}

Error pushPrepared(syncSession& s, const creds& c, std::string_view slug, bool force, const preparedSync& prep,
                   syncReport& report) {
  const saveMetadata& meta = prep.meta;
  const saveContext& ctx = prep.ctx;
  const std::string& token = c.AccessToken;

  KIV_TRY(uploadBlocked(ctx, meta));
  KIV_TRY(s.pushAllowed(force));
  KIV_ASSIGN(syncState st, s.migrate());
  // The migration may have turned a legacy marker into a journal.
  KIV_TRY(s.pushAllowed(force));
  KIV_ASSIGN(localSaveSet local, localSaves(meta, ctx));
  // Compared with the migrated state, so this must follow s.migrate().
  const localChange change = localChangeOf(st, local.fp);

  if (!force) {
    KIV_ASSIGN(std::vector<savePattern> patterns, savePatterns(ctx, meta.SavePaths));
    std::string reason = staleReason(st, patterns, meta);
    if (!reason.empty()) {
      // The cloud has moved on. If the local files aren't known to be unchanged, both sides may
      // hold progress and the user must choose; if they are unchanged, a plain pull loses nothing,
      // so the message suggests that instead.
      if (change != localChange::same) return conflictAlert("push", slug);
      return errorf("%s; run `kiv saves pull %s` first (or replace the cloud save with `kiv saves push %s --force`)",
                    reason, slug, slug);
    }
  }
  // Applies under --force too, so an empty local set never replaces a cloud save. It follows the
  // stale check, so an unforced push with a stale baseline hears about that first.
  if (local.count == 0) return errorf("nothing to push: no local files match save_paths for %s", ctx.osKey);
  if (!force) {
    if (change == localChange::same) {
      narrow(s);
      printOut("nothing to push: local saves unchanged since the last sync\n");
      report = {.done = syncReport::step::inSync, .sha = meta.cloudSHA()};
      return {};
    }
    // The state can't say whether the local files changed, but the cloud save is still the
    // recorded one, so its contents are downloaded and compared. A failed download ends the push
    // here; a mismatch lets it continue to the upload.
    if (change == localChange::unrecorded && meta.Exists && meta.SHA256 == st.ServerSHA256) {
      KIV_ASSIGN(bool adopted, adoptIfSame(s.owner.Server, s.owner.AccountID, slug, token, meta, ctx, local.fp));
      if (adopted) {
        printOut("nothing to push: the cloud save already holds these files\n");
        report = {.done = syncReport::step::inSync, .sha = meta.SHA256};
        return {};
      }
    }
  }

  // A paired Linux client stores Windows names: the same checks keep every
  // upload restorable on Windows.
  if (ctx.osKey == "windows" || speaksWindowsForm(ctx, meta.SavePaths)) KIV_TRY(windowsUploadNames(local.files));
  KIV_ASSIGN(packedSave packed, packSaves(local.files));
  // A game may write between the scan and the packing. The archive would then differ from the
  // files that the checks above judged, so the push stops before anything is sent.
  if (packed.fp != local.fp) {
    return newError("the save files changed while they were being pushed; nothing was uploaded — run the push again");
  }

  // An upload remembered from an earlier conflict is offered only under force, the rerun that the
  // conflict box suggests.
  std::optional<pendingUpload> pending = force ? st.PendingUpload : std::nullopt;
  uploadResult up = uploadSave(slug, token, st.ServerSHA256, force, pending, textOf(packed.archive), packed.sha);
  // An empty error also enters this block, so it handles success and every failure except a
  // conflict; the code after it deals with conflicts alone.
  if (!is(up.err, errSaveConflict)) {
    if (up.err) return up.err;
    // The server holds the new save from here on: a failure to record it
    // must not read as a push that didn't happen. The next push finds the
    // cloud save moved on, holding exactly these files, and adopts it.
    if (Error err = recordState(s, slug, baseline(meta, packed.sha, packed.fp, {}))) {
      printErr(sprintf("note: the cloud save was updated (sha256=%s); the next push recognises it\n",
                       shortHash(packed.sha)));
      return err;
    }
    // Runs after the baseline is recorded: if recording fails, the return above leaves this step
    // undone.
    if (force) KIV_TRY(s.finishRestore());
    narrow(s);
    printOut(sprintf("pushed %d file(s), %d bytes → cloud (sha256=%s)\n", packed.count, packed.archive.size(),
                     shortHash(packed.sha)));
    report = {.done = syncReport::step::pushed,
              .files = int(packed.count),
              .bytes = int64_t(packed.archive.size()),
              .sha = packed.sha};
    return {};
  }

  // The cloud save moved on since our baseline; it may hold exactly these
  // files (another computer pushed the same saves, or our own earlier push
  // was registered but its baseline never written).
  if (auto now = fetchSaveMeta(slug, token); now && now->Exists && syncedDeclHash(*now) == syncedDeclHash(meta)) {
    auto adopted = adoptIfSame(s.owner.Server, s.owner.AccountID, slug, token, *now, ctx, local.fp);
    if (adopted && *adopted) {
      narrow(s);
      printOut("nothing to push: the cloud save already holds these files\n");
      report = {.done = syncReport::step::inSync, .sha = now->SHA256};
      return {};
    }
  }
  if (up.uploaded) {
    // Only the pending upload is added; ServerSHA256 keeps its old value, so the conflict remains
    // until a side is chosen. A failed write is just a warning, since the conflict is still the
    // result to return.
    st.PendingUpload = up.uploaded;
    if (Error err = writeSyncState(s.owner.Server, s.owner.AccountID, slug, st)) {
      printErr(sprintf("warning: could not remember the uploaded save: %v\n", err));
    }
  }
  return conflictAlert("push", slug);
}

namespace {

// Shared by the real parser and the completion list, so the two can't drift apart.
void declareSyncFlags(FlagSet& flags, std::string_view forceHelp, bool& force, bool& json) {
  flags.boolVar(&force, "force", false, std::string(forceHelp));
  flags.boolVar(&json, "json", false, jsonFlagHelp);
}

std::vector<flagInfo> syncFlags(std::string_view forceHelp) {
  // Mere targets for the declarations: nothing is parsed here.
  bool force = false, json = false;
  FlagSet flags("", FlagSet::Mode::ret);
  declareSyncFlags(flags, forceHelp, force, json);
  return flags.flagList();
}

// These strings are the "done" values of the --json output, so changing one changes what scripts
// read.
std::string_view stepName(syncReport::step done) {
  switch (done) {
    case syncReport::step::off: return "off";
    case syncReport::step::inSync: return "in-sync";
    case syncReport::step::pushed: return "pushed";
    case syncReport::step::pulled: return "pulled";
    case syncReport::step::none: break;
  }
  return "none";
}

}  // namespace

std::vector<flagInfo> savesPushFlags() { return syncFlags(pushForceHelp); }
std::vector<flagInfo> savesPullFlags() { return syncFlags(pullForceHelp); }

std::string reportJSON(std::string_view slug, const syncReport& report) {
  // Keys come out in the order they are assigned here.
  OrderedJson j;
  j["app"] = slug;
  j["done"] = stepName(report.done);
  j["files"] = report.files;
  j["size_bytes"] = report.bytes;
  j["sha256"] = report.sha;
  j["kept_files"] = report.kept;
  j["kept_folder"] = report.keptFolder.empty() ? OrderedJson(nullptr) : OrderedJson(report.keptFolder);
  return encodeIndent(j);
}

Error runSavesSync(const Args& args, std::string_view subcommand, std::string_view forceHelp, preparedBody body) {
  bool force = false, json = false;
  FlagSet flags("saves " + std::string(subcommand), FlagSet::Mode::exit);
  declareSyncFlags(flags, forceHelp, force, json);
  KIV_ASSIGN(std::string slug, savesSlugFlags(args, subcommand, flags));
  // Switched on before the session opens, so that everything printed from there on happens in JSON
  // mode.
  if (json) enterJSONMode();
  KIV_ASSIGN(creds c, loadCreds());
  KIV_ASSIGN(syncSession s, beginSync(c, slug));
  syncReport report;
  // From here errors are collected, not returned, so that control always reaches the unlock below.
  Error err;
  auto prep = syncPrepOrOff(s, c, slug, force);
  if (!prep) {
    err = prep.error();
  } else if (!*prep) {
    report.done = syncReport::step::off;
  } else {
    err = body(s, c, slug, force, **prep, report);
  }
  s.unlock();
  // A failure prints no object. A session that is off still does, with "done" set to "off" and
  // zero counts.
  if (!err && json) printJSON(reportJSON(slug, report));
  return err;
}

Error savesPush(const Args& args) { return runSavesSync(args, "push", pushForceHelp, pushPrepared); }

}  // namespace kiv
