#include "saves/sync/pull.h"

#include <set>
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
#include "saves/locations/collect.h"
#include "saves/locations/pattern.h"
#include "saves/sync/pull_backup.h"
#include "saves/sync/push.h"
#include "saves/record/slug.h"
#include "saves/record/state.h"
#include "saves/sync/status.h"
#include "saves/sync/transfer.h"

namespace kiv {

namespace {

// A view without a copy: the string must outlive the span, as blob does in pullWith.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Runs only where the pull ends in sync; an incomplete restore, a conflict or an error returns
// before it.
void narrow(const syncSession& s) { narrowScopes(s.dir, s.owner, s.slug, s.patterns); }

// The hooks of the restore. Before it: under --force, copies of the local
// files that the plan replaces with other bytes; then the journal, before
// the first local file changes; and the plan's names, remembered. During
// it: a copy of each local file that changed since the plan was made, in
// the same folder.
struct restoreStart {
  const syncSession& s;
  pullBackupFolder& backup;
  std::string cloudSHA;
  bool force = false;
  syncReport& report;
  bool journalWritten = false;
  Error keepErr;  // a failure to keep copies (the restore then writes nothing)
  std::set<std::string> planned;

  Error operator()(const saveScan& plan) {
    for (const auto& [key, f] : plan.planned) planned.insert(key);
    if (force) {
      auto kept = keepReplacedFiles(backup, plan);
      if (!kept) {
        keepErr = kept.error();
        return keepErr;
      }
      if (*kept > 0) {
        printErr(sprintf("kept a copy of %d local file(s) that the cloud save replaces in %s\n", *kept,
                         backup.made()));
        report.kept = *kept;
        report.keptFolder = backup.made();
      }
    }
    KIV_TRY(s.writeJournal(cloudSHA));
    journalWritten = true;
    return {};
  }

  Error keepChanged(const plannedFile& f, const std::string& path) {
    KIV_ASSIGN(std::string folder, keepChangedFile(backup, f, path));
    printErr(sprintf("%s changed during the pull; kept a copy in %s\n", path, folder));
    return {};
  }
};

// The local save files that the restored plan has no member for (stored
// names compared as the save context compares them), each named as this
// computer names it.
Result<std::vector<saveFile>> lackedByCloud(const saveMetadata& meta, const saveContext& ctx,
                                            const std::set<std::string>& planned) {
  const bool fold = ctx.osKey == "windows";
  std::set<std::string> names;
  for (const std::string& n : planned) names.insert(fold ? asciiLower(n) : n);
  KIV_ASSIGN(std::vector<saveFile> local, collectFiles(meta.SavePaths, ctx));
  std::erase_if(local, [&](const saveFile& f) { return names.contains(fold ? asciiLower(f.name) : f.name); });
  // In the backup folder, files go by this computer's names, as the copies
  // of replaced files do (a paired Linux client stores Windows names).
  for (saveFile& f : local) f.name = ctx.archiveName(f.path).value_or(f.name);
  return local;
}

// A pull makes the local saves equal to the cloud save, so the local files
// that the cloud save lacks (deleted on another computer) go into the
// pull's backup folder, under the journal, before the state records the
// pull.
Error moveLackedFiles(const syncSession& s, const saveMetadata& meta, const saveContext& ctx,
                      restoreStart& start) {
  KIV_ASSIGN(std::vector<saveFile> lacked, lackedByCloud(meta, ctx, start.planned));
  if (lacked.empty()) return {};
  if (!start.journalWritten) {
    KIV_TRY(s.writeJournal(start.cloudSHA));
    start.journalWritten = true;
  }
  KIV_ASSIGN(int moved, moveIntoBackup(start.backup, lacked));
  printErr(sprintf("moved %d local file(s) that the cloud save lacks to %s\n", moved, start.backup.made()));
  return {};
}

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

// An archive without a single file to place: nothing was restored, and the
// local saves stay as they are. The journal stays as for a partial restore.
Error emptyCloudSave(const syncSession& s, std::string_view slug, bool journalWritten, const std::string& cloudSHA) {
  if (!journalWritten) KIV_TRY(s.writeJournal(cloudSHA));
  return errorf("the cloud save of %s holds no files; nothing was restored and the sync state was not recorded",
                slug);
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

  // Under the app lock: no other pull of this app writes its kept folders.
  if (auto roots = localfs::keptCopyRootsFor(s.dir)) removeKeptTemps(*roots, slug);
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
      KIV_ASSIGN(saveScan plan, scanArchive(bytesOf(blob), ctx, meta.SavePaths, false));
      if (plan.unmapped.empty() && plan.fp() == local.fp) {
        KIV_TRY(recordState(s, slug, baseline(meta, meta.SHA256, local.fp, plan.skippedRoots)));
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

  pullBackupFolder backup([&] { return localfs::saveBackupsDirFor(s.dir); }, std::string(slug), platform::now());
  restoreStart start{s, backup, meta.SHA256, force, report};
  restoreSummary sum;
  restoreHooks hooks{std::ref(start),
                     [&](const plannedFile& f, const std::string& path) { return start.keepChanged(f, path); }};
  if (Error err = unpackSaves(bytesOf(blob), ctx, meta.SavePaths, hooks, sum)) {
    if (start.keepErr) return errorf("keep the local saves that the cloud save replaces (nothing restored): %w",
                                     start.keepErr);
    return err;
  }
  if (sum.unmapped.empty() && sum.restored == 0 && sum.skipped == 0 && start.planned.empty()) {
    return emptyCloudSave(s, slug, start.journalWritten, meta.SHA256);
  }
  if (!sum.unmapped.empty() || (sum.restored == 0 && sum.skipped == 0)) {
    return partialRestore(s, ctx, sum, start.journalWritten, meta.SHA256);
  }
  KIV_TRY(moveLackedFiles(s, meta, ctx, start));
  if (sum.skipped > 0) {
    printErr(sprintf("note: %d file(s) of the cloud save belong to skipped save paths and were not restored here\n",
                     sum.skipped));
  }
  KIV_TRY(recordState(s, slug, baseline(meta, meta.SHA256, sum.fp, sum.skippedRoots)));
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
