// `kiv saves push`: replaces an app's cloud save with the save files on this
// computer, unless the cloud save changed since this computer's last sync
// (then the conflict box, or --force). Also what pull shares with it: the
// preparation of a sync, the adoption of a cloud save that already holds
// the local files, and the conflict box.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/flags.h"
#include "cmd/kiv/commands.h"
#include "cmd/kiv/creds.h"
#include "saves/locations/context.h"
#include "saves/record/metadata.h"
#include "saves/sync/session.h"

namespace kiv {

// "save conflict — re-run with --force to choose a side": what push and
// pull return after the conflict box.
inline const Error errChooseSide = newError("save conflict — re-run with --force to choose a side");

struct preparedSync {
  saveMetadata meta;
  saveContext ctx;
};
// The start of every push and pull: savesOffError when the session is off;
// the native save context and the app's patterns (a compile error is
// returned); the desktop marker; the account claim with the app's patterns
// in ledger form (kept in s.patterns); the notes of unreachable save paths
// on standard error.
[[nodiscard]] Result<preparedSync> syncPrep(syncSession& s, const creds& c, std::string_view slug);

// syncPrep, and the rule that push and pull share: when cloud saves are off
// for this OS and force is not set, the message goes to standard output and
// the command succeeds (nullopt); under force it is the error.
[[nodiscard]] Result<std::optional<preparedSync>> syncPrepOrOff(syncSession& s, const creds& c, std::string_view slug,
                                                                bool force);

// What a push or a pull did, for a caller that reports it (saves sync).
struct syncReport {
  enum class step { none, off, inSync, pushed, pulled };
  step done = step::none;
  int files = 0;           // the files pushed or pulled
  int64_t bytes = 0;       // the length of the archive pushed
  std::string sha;         // the cloud save's sha256 afterwards
  int kept = 0;            // local files kept aside before they were replaced
  std::string keptFolder;  // where they were kept; "" when none were
};

// The body of `kiv saves push` inside an open session. The baseline changes
// only after the server accepted the new save; a conflict may record the
// uploaded archive as the pending upload.
[[nodiscard]] Error pushWith(syncSession& s, const creds& c, std::string_view slug, bool force);
// pushWith after its syncPrep; what it did goes into report.
[[nodiscard]] Error pushPrepared(syncSession& s, const creds& c, std::string_view slug, bool force,
                                 const preparedSync& prep, syncReport& report);

// A push or pull after its syncPrep.
using preparedBody = Error (*)(syncSession& s, const creds& c, std::string_view slug, bool force,
                               const preparedSync& prep, syncReport& report);
// syncPrepOrOff, then body unless cloud saves are off for this OS.
[[nodiscard]] Error afterPrep(syncSession& s, const creds& c, std::string_view slug, bool force, preparedBody body);

// Downloads the cloud save that meta describes and plans its restore
// without writing; when every member maps here and the plan's fingerprint
// is localFP, records that cloud save as the baseline and answers true (a
// write error is returned). Otherwise false.
[[nodiscard]] Result<bool> adoptIfSame(std::string_view server, std::string_view accountID, std::string_view slug,
                                       std::string_view token, const saveMetadata& meta, const saveContext& ctx,
                                       std::string_view localFP);

// Writes st as slug's sync state under the session's server and account. A
// write whose rename took effect but whose folder flush failed did record
// it: that prints "warning: the sync state was recorded, but it may not
// survive a power cut: %v" and succeeds.
[[nodiscard]] Error recordState(const syncSession& s, std::string_view slug, const syncState& st);
// The body of a saves subcommand that syncs (push, pull).
using syncBody = Error (*)(syncSession& s, const creds& c, std::string_view slug, bool force);
// Reads SLUG and the flags "force" (with forceHelp) and "json" for
// subcommand, loads the credentials, opens the session, runs body after
// its syncPrep (nothing when cloud saves are off for this OS) and releases
// the session's locks whatever the outcome. With "json", what body did is
// printed as reportJSON.
[[nodiscard]] Error runSavesSync(const Args& args, std::string_view subcommand, std::string_view forceHelp,
                                 preparedBody body);

// The help texts of the "force" flags of saves push and pull.
inline constexpr std::string_view pushForceHelp = "overwrite the cloud save even if it changed since your last sync";
inline constexpr std::string_view pullForceHelp = "overwrite local saves even if they changed since your last sync";

// The flags of saves push and pull, for completion scripts.
std::vector<flagInfo> savesPushFlags();
std::vector<flagInfo> savesPullFlags();

// What a push, pull or sync of slug did, as the JSON object of --json:
// "app", "done" ("pushed", "pulled", "in-sync", "off" or "none"), "files",
// "size_bytes", "sha256", "kept_files" and "kept_folder" (null when none
// were kept).
std::string reportJSON(std::string_view slug, const syncReport& report);

// Prints the conflict box for verb ("push" or "pull") and slug to standard
// error and returns errChooseSide.
[[nodiscard]] Error conflictAlert(std::string_view verb, std::string_view slug);

}  // namespace kiv
