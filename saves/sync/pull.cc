#include "saves/sync/pull.h"

#include <span>

#include "base/format.h"
#include "cmd/kiv/commands.h"
#include "localfs/kept.h"
#include "localfs/locks.h"
#include "platform/clock.h"
#include "base/print.h"
#include "saves/record/ledger.h"
#include "saves/archive/scan.h"
#include "saves/archive/unpack.h"
#include "saves/locations/pairing.h"
#include "saves/locations/pattern.h"
#include "saves/sync/pull_backup.h"
#include "saves/sync/push.h"
#include "saves/record/slug.h"
#include "saves/record/state.h"
#include "saves/sync/status.h"
#include "saves/sync/transfer.h"

namespace kiv {

namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void narrow(const syncSession& s) { narrowScopes(s.dir, s.owner, s.slug, s.patterns); }

// The hooks of the restore. Before it: under --force, copies of the local
// files that the plan replaces with other bytes; then the journal, before
// the first local file changes. During it: a copy of each local file that
// changed since the plan was made, in the same folder.
struct restoreStart {
  const syncSession& s;
  std::string_view slug;
  std::string cloudSHA;
  bool force = false;
  syncReport& report;
  bool journalWritten = false;
  Error keepErr;  // a failure to keep copies (the restore then writes nothing)
  Time at = platform::now();
  std::string keptIn;  // this pull's folder of copies, once made

  Error operator()(const saveScan& plan) {
    if (force) {
      Result<std::string> root = localfs::saveBackupsDirFor(s.dir);
      Result<keptCopies> kept =
          root ? keepReplacedFiles(*root, slug, plan, at) : Result<keptCopies>(fail(root.error()));
      if (!kept) {
        keepErr = kept.error();
        return keepErr;
      }
      keptIn = kept->folder;
      if (kept->count > 0) {
        printErr(sprintf("kept a copy of %d local file(s) that the cloud save replaces in %s\n", kept->count,
                         kept->folder));
        report.kept = int(kept->count);
        report.keptFolder = kept->folder;
      }
    }
    KIV_TRY(s.writeJournal(cloudSHA));
    journalWritten = true;
    return {};
  }

  Error keepChanged(const plannedFile& f, const std::string& path) {
    KIV_ASSIGN(std::string root, localfs::saveBackupsDirFor(s.dir));
    KIV_TRY(keepChangedFile(keptIn, root, slug, at, f, path));
    printErr(sprintf("%s changed during the pull; kept a copy in %s\n", path, keptIn));
    return {};
  }
};

// Some members could not be placed here (or the archive gave nothing at
// all): the journal stays, so that status and push know, and the previous
// state stays.
Error partialRestore(const syncSession& s, const saveContext& ctx, const restoreSummary& sum, bool journalWritten,
                     const std::string& cloudSHA) {
  // Files under Windows save folders that no linux save path pairs with:
  // the journal keeps them for status, which then won't send the user back.
  std::vector<std::string> windowsRoots;
  if (ctx.osKey == "linux" && !speaksWindowsForm(ctx, s.meta.SavePaths)) windowsRoots = windowsRootsOf(sum.unmapped);
  if (!journalWritten || !windowsRoots.empty()) KIV_TRY(s.writeJournal(cloudSHA, windowsRoots));
  std::string report = sprintf("restored %d file(s); %d could not be placed on this machine:\n", sum.restored,
                               sum.unmapped.size());
  int installDir = 0;
  for (const std::string& name : sum.unmapped) {
    report += "  " + name + "\n";
    if (name.starts_with("INSTALL_DIR/")) installDir++;
  }
  if (installDir > 0) {
    report += sprintf(
        "warning: %d of them are stored under INSTALL_DIR/: the CLI has no install directory (the desktop client "
        "restores those)\n",
        installDir);
  }
  if (!windowsRoots.empty()) report += unpairedWindowsNote(windowsRoots, unpairedReason(s.meta.SavePaths));
  printErr(report);
  return errorf("cloud save only partly restored for %s; sync state not recorded", ctx.osKey);
}

}  // namespace

Error pullWith(syncSession& s, const creds& c, std::string_view slug, bool force) {
  return afterPrep(s, c, slug, force, pullPrepared);
}

Error pullPrepared(syncSession& s, const creds& c, std::string_view slug, bool force, const preparedSync& prep,
                   syncReport& report) {
  const saveMetadata& meta = prep.meta;
  const saveContext& ctx = prep.ctx;
  const std::string& token = c.AccessToken;

  if (!meta.Exists) return errorf("no cloud save to pull for %s", slug);
  KIV_ASSIGN(syncState st, s.migrate());
  KIV_ASSIGN(journalRead journal, s.journal());
  KIV_ASSIGN(localSaveSet local, localSaves(meta, ctx));
  const localChange change = localChangeOf(st, local.fp);
  const bool cloudMoved = cloudChanged(st, meta.cloudSHA());
  KIV_ASSIGN(std::vector<savePattern> patterns, savePatterns(ctx, meta.SavePaths));
  const std::string reason = staleReason(st, patterns, meta);

  if (!force && !cloudMoved && change == localChange::same && reason.empty()) {
    if (journal.present) {
      printOut(sprintf("already in sync, but the last restore of the cloud save was incomplete; run `kiv saves pull "
                       "%s --force` to retry it\n",
                       slug));
      report = {.done = syncReport::step::inSync, .sha = meta.SHA256};
      return {};
    }
    narrow(s);
    printOut("already in sync\n");
    report = {.done = syncReport::step::inSync, .sha = meta.SHA256};
    return {};
  }

  KIV_ASSIGN(std::string blob, fetchVerifiedBlob(slug, token, meta));

  if (!force && change != localChange::same && (local.count > 0 || !reason.empty())) {
    if (reason.empty()) {
      KIV_ASSIGN(saveScan plan, scanArchive(bytesOf(blob), ctx, meta.SavePaths, ""));
      if (plan.unmapped.empty() && plan.fp() == local.fp) {
        KIV_TRY(writeSyncState(s.owner.Server, s.owner.AccountID, slug,
                               baseline(meta, meta.SHA256, local.fp, plan.skippedRoots)));
        KIV_TRY(s.finishRestore());
        narrow(s);
        printOut("already in sync: the local saves match the cloud save\n");
        report = {.done = syncReport::step::inSync, .sha = meta.SHA256};
        return {};
      }
      if (!cloudMoved) {
        return errorf(
            "your local saves changed since the last sync and the cloud save hasn't: the local copy is newer. Upload "
            "it with `kiv saves push %s`, or discard it with `kiv saves pull %s --force`",
            slug, slug);
      }
    }
    return conflictAlert("pull", slug);
  }

  restoreStart start{s, slug, meta.SHA256, force, report};
  restoreSummary sum;
  restoreHooks hooks{std::ref(start),
                     [&](const plannedFile& f, const std::string& path) { return start.keepChanged(f, path); }};
  if (Error err = unpackSaves(bytesOf(blob), ctx, meta.SavePaths, hooks, sum)) {
    if (start.keepErr) return errorf("keep the local saves that the cloud save replaces (nothing restored): %w",
                                     start.keepErr);
    return err;
  }
  if (!sum.unmapped.empty() || (sum.restored == 0 && sum.skipped == 0)) {
    return partialRestore(s, ctx, sum, start.journalWritten, meta.SHA256);
  }
  if (sum.skipped > 0) {
    printErr(sprintf("note: %d file(s) of the cloud save belong to skipped save paths and were not restored here\n",
                     sum.skipped));
  }
  KIV_TRY(writeSyncState(s.owner.Server, s.owner.AccountID, slug,
                         baseline(meta, meta.SHA256, sum.fp, sum.skippedRoots)));
  KIV_TRY(s.finishRestore());
  narrow(s);
  printOut(sprintf("pulled %d file(s) from cloud (sha256=%s)\n", sum.restored, shortHash(meta.SHA256)));
  report.done = syncReport::step::pulled;
  report.files = int(sum.restored);
  report.sha = meta.SHA256;
  return {};
}

Error savesPull(const Args& args) {
  return runSavesSync(args, "pull", pullForceHelp, pullPrepared);
}

}  // namespace kiv
