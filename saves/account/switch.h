// `kiv saves switch-account [--keep-local] [--yes]`: hands this computer's
// cloud saves from the account in the ledger to the signed-in account. In
// the default mode ("take-cloud") every recorded save file is moved into a
// backup folder, so that each game's next sync restores the new account's
// cloud save; with --keep-local ("keep-local") the files stay and the next
// sync compares them. Either way the switched apps' sync states are dropped
// and the ledger is rewritten for the new account.
//
// A journal, "_account.restoring", is written before anything changes and
// deleted at the end: while it exists every sync is refused, and only the
// same account in the same mode can run the switch again, which finishes
// where the earlier run stopped.
#pragma once

#include <string_view>

#include "base/error.h"
#include "localfs/locks.h"

namespace kiv {

// The switch for the lock folder lockDir, to account accountID on server
// (normalised), in mode (kTakeCloud or kKeepLocal); yes skips the
// question. It holds "_account.lock" throughout and only tries the apps'
// locks, never waiting for one. Every failure before the journal is
// written leaves the computer unchanged; every failure after it leaves the
// journal in place.
[[nodiscard]] Error switchAccountIn(std::string_view lockDir, std::string_view server, std::string_view accountID,
                                    std::string_view mode, bool yes,
                                    const localfs::LockWaiter& waiter = localfs::LockWaiter::standard());

}  // namespace kiv
