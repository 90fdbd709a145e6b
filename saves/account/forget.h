// `kiv saves forget PATH`: stop tracking every recorded save folder whose
// root lies at or below PATH. The files stay where they are; only the
// account ledger changes. No sign-in is needed and an unfinished switch
// doesn't stop it: it is the way out when a recorded folder is gone for
// good and the switch refuses to run without it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "cmd/kiv/commands.h"
#include "localfs/locks.h"

namespace kiv {

// The work of `kiv saves forget` for the lock folder lockDir. Unless yes,
// asks first, listing what the ledger holds under path before the lock;
// the change and the "stopped tracking" lines come from the ledger as read
// again under "_account.lock". Errors: "%s: give the full path, as the
// switch named it" for a relative path; "kiv doesn't track any saves under
// %s" (the cleaned path); errNothingChanged; the ledger's and the lock's
// own. The ledger is left as it was on every failure.
[[nodiscard]] Error forgetRootIn(std::string_view lockDir, std::string_view path, bool yes,
                                 const localfs::LockWaiter& waiter = localfs::LockWaiter::standard());

}  // namespace kiv
