/*
 * Turns a seed document into store records, section by section, and collects the resulting ids and
 * tokens for the caller. The order matters: members name users, while apps and team tokens name
 * teams, so what is referred to comes first. Each section's shape is checked before its records
 * are read, and the first refusal ends the run at that point.
 */
#include "devserver/seed.h"

#include "devserver/router.h"

namespace kiv::devserver {

namespace {

// A missing or null section counts as an empty list. The result points into seed or at the static
// empty array, so seed must stay alive and unchanged while it is used; a local empty array would
// dangle.
Outcome<const Json*> list(const Json& seed, const char* key) {
  static const Json empty = Json::array();
  const Json* v = jsonField(seed, key);
  if (!v || v->is_null()) return &empty;
  if (!v->is_array()) return badRequest(std::string(key) + " must be a list");
  for (auto& e : *v) {
    if (!e.is_object()) return badRequest(std::string(key) + " must be a list of objects");
  }
  return v;
}

}  // namespace

Outcome<Json> applySeed(Store& store, const Json& seed) {
  if (!seed.is_object()) return badRequest("the seed must be a JSON object");
  // Users, teams and apps are keyed by name or slug, so a repeated one keeps a single entry.
  // Tokens form a list because one team may have several.
  Json out = {{"users", Json::object()}, {"teams", Json::object()}, {"apps", Json::object()},
              {"team_tokens", Json::array()}};

  DS_ASSIGN(const Json* users, list(seed, "users"));
  for (auto& u : *users) {
    DS_ASSIGN(std::string name, textField(u, "username", true));
    DS_ASSIGN(std::string email, textField(u, "email"));
    DS_ASSIGN(std::string password, textField(u, "password", true));
    DS_ASSIGN(bool dev, boolField(u, "is_developer"));
    if (email.empty()) email = name + "@example.com";
    DS_ASSIGN(std::string id, store.ensureUser(name, email, password, dev));
    out["users"][name] = id;
  }

  DS_ASSIGN(const Json* teams, list(seed, "teams"));
  for (auto& t : *teams) {
    DS_ASSIGN(std::string slug, textField(t, "slug", true));
    DS_ASSIGN(std::string name, textField(t, "name"));
    DS_ASSIGN(std::string id, store.ensureTeam(slug, name));
    out["teams"][slug] = id;
    DS_ASSIGN(const Json* members, list(t, "members"));
    for (auto& m : *members) {
      DS_ASSIGN(std::string user, textField(m, "username", true));
      DS_ASSIGN(std::string role, textField(m, "role"));
      DS_TRY(store.ensureMember(slug, user, role));
    }
  }

  DS_ASSIGN(const Json* apps, list(seed, "apps"));
  for (auto& a : *apps) {
    DS_ASSIGN(std::string slug, textField(a, "slug", true));
    DS_ASSIGN(std::string name, textField(a, "name"));
    DS_ASSIGN(std::string team, textField(a, "team", true));
    // Missing and null both become "{}" below, while a list or a string is refused.
    const Json* paths = jsonField(a, "save_paths");
    if (paths && !paths->is_null() && !paths->is_object()) {
      return badRequest("an app's save_paths must be an object");
    }
    std::string raw = paths && paths->is_object() ? encodeCompact(*paths) : "{}";
    DS_ASSIGN(std::string id, store.ensureApp(slug, name, team, raw));
    out["apps"][slug] = id;
  }

  DS_ASSIGN(const Json* tokens, list(seed, "team_tokens"));
  for (auto& k : *tokens) {
    DS_ASSIGN(std::string team, textField(k, "team", true));
    DS_ASSIGN(std::string name, textField(k, "name"));
    DS_ASSIGN(std::string token, textField(k, "token"));
    // The plain token is taken from the store's return value rather than from the seed, because
    // the seed may leave it out.
    DS_ASSIGN(std::string plain, store.createTeamToken(team, name, token));
    out["team_tokens"].push_back({{"team", team}, {"name", name}, {"token", plain}});
  }
  return out;
}

}  // namespace kiv::devserver
