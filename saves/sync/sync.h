// `kiv saves sync`: does what `saves status` recommends, and only what is
// safe without a choice: nothing when in sync, the push when only the
// local saves changed (or there is no cloud save yet), the pull when only
// the cloud save did, and the push's conflict box when both did. The
// decision and the push or pull run inside one sync session, so nothing
// can change between them.
#pragma once

#include <string_view>

#include "base/error.h"
#include "cmd/kiv/creds.h"
#include "saves/sync/push.h"
#include "saves/sync/session.h"

namespace kiv {

// The body of `kiv saves sync` inside an open session; what it did goes
// into report (step::off when cloud saves are off for this OS, which it
// says on standard output).
[[nodiscard]] Error syncWith(syncSession& s, const creds& c, std::string_view slug, syncReport& report);

// Opens a session of slug, runs syncWith and releases the session, leaving
// the app's ".running" lock in running when the session got that far (an
// empty lock otherwise).
[[nodiscard]] Error syncOnce(const creds& c, std::string_view slug, syncReport& report,
                             localfs::Lock* running = nullptr);

}  // namespace kiv
