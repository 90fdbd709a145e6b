// `kiv saves pull`: makes the save files on this computer equal to the
// app's cloud save. Without --force it refuses to overwrite local files
// that changed since the last sync; local files that already are the cloud
// save are recognised without writing them. A restore runs under the
// restore journal, and only a complete one records a new baseline.
//
// Order of effects of a restore: journal written (before the first local
// file changes), files written, the local save files that the cloud save
// lacks moved into the pull's backup folder, state written, journal
// removed, account scopes narrowed. A forced pull first keeps copies of the
// local files it replaces with other bytes (pull_backup.h).
#pragma once

#include <string_view>

#include "base/error.h"
#include "cmd/kiv/creds.h"
#include "saves/sync/push.h"
#include "saves/sync/session.h"

namespace kiv {

// The body of `kiv saves pull` inside an open session.
[[nodiscard]] Error pullWith(syncSession& s, const creds& c, std::string_view slug, bool force);
// pullWith after its syncPrep; what it did goes into report.
[[nodiscard]] Error pullPrepared(syncSession& s, const creds& c, std::string_view slug, bool force,
                                 const preparedSync& prep, syncReport& report);

}  // namespace kiv
