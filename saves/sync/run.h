// `kiv saves run SLUG [--] COMMAND [ARGS...]`: a game's launch wrapped in
// two syncs, so that its saves follow the player from computer to
// computer. It syncs as `saves sync` does, runs COMMAND as a child on the
// same terminal while it holds the app's ".running" lock (every sync and
// the account switch refuse meanwhile), and syncs again when the game has
// exited.
//
// A conflict before the game stops it there. A server that can't be
// reached (no connection, a time-out, a server error) is one warning line,
// and the game starts (or kiv ends) all the same: the next sync that
// reaches it finds any conflict, and kept copies hold both sides. Any
// other failure of the first sync stops it too: nothing runs on saves in
// a state kiv could not vouch for.
//
// The exit status is the game's own when the syncs succeeded or were
// skipped with a warning; 1 when the game exited 0 and a sync failed; the
// game's non-zero status when both failed (after kiv's error line); 127
// (126 when it isn't executable) for a COMMAND that can't be started,
// with no sync after.
#pragma once

#include "base/error.h"

namespace kiv {

// True for a failure to reach the server: no answer at all (a transport
// error), or a server error (5xx) of the API or of the object storage.
bool serverUnreachable(const Error& err);

}  // namespace kiv
