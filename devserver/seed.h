// Seed data: users, teams with their members, apps and team API tokens, in
// one JSON document (the --seed file and the control interface's seed
// request take the same form):
//
//   {"users": [{"username": "demo", "email": "demo@example.com",
//               "password": "...", "is_developer": true}],
//    "teams": [{"slug": "demo-studio", "name": "Demo Studio",
//               "members": [{"username": "demo", "role": "owner"}]}],
//    "apps":  [{"slug": "demo-game", "name": "Demo Game", "team": "demo-studio",
//               "save_paths": {"windows": ["{APPDATA}/DemoGame/**"]}}],
//    "team_tokens": [{"team": "demo-studio", "name": "ci", "token": "optional"}]}
//
// Records that exist already (same username, email or slug) are kept as
// they are, so a seed file can be applied at every start.
#pragma once

#include "base/json.h"
#include "devserver/refusal.h"
#include "devserver/store.h"

namespace kiv::devserver {

// Applies the seed; the answer lists the ids of users, teams and apps and
// the team tokens in the clear (made up when the seed gives none).
Outcome<Json> applySeed(Store& store, const Json& seed);

}  // namespace kiv::devserver
