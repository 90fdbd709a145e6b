/*
 * Turns the status verdict of a game into at most one action. syncOnce opens the session and
 * releases it again; in between, syncWith prepares the metadata, takes the fingerprint of the
 * local files and derives a verdict text, whose first word stepOf maps to a branch. The prepared
 * metadata goes on to pushPrepared or pullPrepared, so the transfer starts from the same cloud
 * answer as the decision. With the JSON flag, savesSync prints the report only after a sync
 * without error.
 */
#include "saves/sync/sync.h"

#include "base/flags.h"
#include "base/print.h"
#include "cmd/kiv/commands.h"
#include "saves/locations/pattern.h"
#include "saves/record/ledger.h"
#include "saves/record/slug.h"
#include "saves/sync/pull.h"
#include "saves/sync/push.h"
#include "saves/sync/status.h"

namespace kiv {

namespace {

// The verdict of `saves status` as the step it recommends; the verdict's
// first word names it.
enum class verdictStep { inSync, push, pull, unverified, conflict };

// Without a space, find gives npos and substr keeps the whole text, so a bare "in-sync" is matched
// too; "local-ahead (run: kiv saves push)" is cut to "local-ahead". A word not listed here counts
// as a conflict, so an unknown verdict starts neither a push nor a pull.
verdictStep stepOf(std::string_view verdict) {
  std::string_view head = verdict.substr(0, verdict.find(' '));
  if (head == "in-sync") return verdictStep::inSync;
  if (head == "local-ahead") return verdictStep::push;
  if (head == "server-ahead") return verdictStep::pull;
  if (head == "unverified") return verdictStep::unverified;
  return verdictStep::conflict;
}

}  // namespace

Error syncWith(syncSession& s, const creds& c, std::string_view slug, syncReport& report) {
  KIV_ASSIGN(std::optional<preparedSync> prep, syncPrepOrOff(s, c, slug, false));
  if (!prep) {
    report = {.done = syncReport::step::off};
    return {};
  }
  const saveMetadata& meta = prep->meta;
  const saveContext& ctx = prep->ctx;
  KIV_ASSIGN(syncState st, s.migrate());
  KIV_ASSIGN(localSaveSet local, localSaves(meta, ctx));
  KIV_ASSIGN(std::vector<savePattern> patterns, savePatterns(ctx, meta.SavePaths));
  // The stale baseline is ruled out first: compareVerdict holds only for a state that still covers
  // the cloud save, so it runs only when this text is empty.
  std::string verdict = statusBlocked(meta, patterns, local.fp, st);
  if (verdict.empty()) verdict = compareVerdict(st, local.fp, meta.cloudSHA());

  switch (stepOf(verdict)) {
    case verdictStep::inSync:
      // The pull says so, and whether the last restore was incomplete.
      if (meta.Exists) return pullPrepared(s, c, slug, false, *prep, report);
      narrowScopes(s.dir, s.owner, s.slug, s.patterns);
      printOut("already in sync\n");
      report = {.done = syncReport::step::inSync};
      return {};
    case verdictStep::push:
      return pushPrepared(s, c, slug, false, *prep, report);
    case verdictStep::pull:
      return pullPrepared(s, c, slug, false, *prep, report);
    case verdictStep::unverified: {
      // No record covers these local files: they may already be the cloud
      // save (the contents are compared); otherwise both sides count as
      // changed.
      KIV_ASSIGN(bool adopted,
                 adoptIfSame(s.owner.Server, s.owner.AccountID, slug, c.AccessToken, meta, ctx, local.fp));
      if (!adopted) return conflictAlert("push", slug);
      KIV_TRY(s.finishRestore());
      narrowScopes(s.dir, s.owner, s.slug, s.patterns);
      printOut("already in sync: the local saves match the cloud save\n");
      report = {.done = syncReport::step::inSync, .sha = meta.SHA256};
      return {};
    }
    case verdictStep::conflict:
      break;
  }
  return conflictAlert("push", slug);
}

Error syncOnce(const creds& c, std::string_view slug, syncReport& report, localfs::Lock* running) {
  KIV_ASSIGN(syncSession s, beginSync(c, slug));
  Error err = syncWith(s, c, slug, report);
  // The lock must leave the session before unlock, or the caller could not go on holding it. This
  // happens after a failed sync too, since err is returned last.
  if (running) *running = s.takeRunningLock();
  s.unlock();
  return err;
}

Error savesSync(const Args& args) {
  Args rest = args;
  const bool json = takeJSONFlag(rest);
  KIV_ASSIGN(std::string slug, savesSlug(rest, "sync"));
  if (json) enterJSONMode();
  KIV_ASSIGN(creds c, loadCreds());
  syncReport report;
  KIV_TRY(syncOnce(c, slug, report));
  if (json) printJSON(reportJSON(slug, report));
  return {};
}

}  // namespace kiv
