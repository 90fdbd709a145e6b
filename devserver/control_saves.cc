// The control interface's direct access to cloud saves: tests seed an
// account's cloud save without running a push, and read back what a push
// left there.
#include "devserver/crypto.h"
#include "devserver/services.h"

namespace kiv::devserver {

namespace {

// The account and app a control save call names, from the JSON body or the
// query.
struct SaveTarget {
  std::string accountId;
  App app;
};

// Checks the names before asking the store, so a malformed call gets a 400-style answer rather
// than a failed lookup. Both ways of naming a save, JSON and query, end here and follow the same
// rules.
Outcome<SaveTarget> target(Services& s, const std::string& appSlug, const std::string& user,
                           const std::string& team) {
  if (appSlug.empty()) return badRequest("app is required");
  // The two sides are equal when both names are empty or both are given, and either case is
  // refused. With user "ann" and no team it compares false with true, and passes.
  if (user.empty() == team.empty()) return badRequest("name either a username or a team");
  SaveTarget t;
  DS_ASSIGN(t.app, s.store.app(appSlug));
  DS_ASSIGN(t.accountId, s.store.accountId(user, team));
  return t;
}

// A missing query parameter reads as an empty string, which target then refuses or treats as not
// given.
Outcome<SaveTarget> queryTarget(Services& s, const Call& c) {
  const auto& q = c.req;
  return target(s, q.get_param_value("app"), q.get_param_value("username"),
                q.get_param_value("team"));
}

// Reads the store afresh, so the calls that change a save use it to report the result. sha256 is
// the hash recorded with the save and object_sha256 that of the stored object; storeSave lets them
// differ. A missing object record gives an empty object_sha256.
Json describe(Services& s, const SaveTarget& t) {
  auto save = s.store.cloudSave(t.accountId, t.app.id);
  if (!save) return {{"exists", false}};
  auto obj = s.store.object(save->s3Key);
  return {{"exists", true},
          {"sha256", save->sha256},
          {"size_bytes", save->sizeBytes},
          {"updated_at", rfc3339(save->updatedAt)},
          {"s3_key", save->s3Key},
          {"object_sha256", obj ? obj->sha256 : ""}};
}

// Stores the body as a new sealed object and makes it the cloud save.
// recordedSHA empty: the bytes' own SHA-256.
Outcome<Answer> storeSave(Services& s, const SaveTarget& t, const BodySource& source,
                          std::string recordedSHA) {
  // Checked before the body is received, so a malformed hash writes no file.
  if (!recordedSHA.empty() && !validSHA256(recordedSHA)) {
    return badRequest("sha256 must be 64 lowercase hex digits");
  }
  DS_ASSIGN(ReceivedBody body, receiveBody(s.objectsDir, source));
  if (!body.complete) return badRequest("the body broke off");
  if (recordedSHA.empty()) recordedSHA = body.sha256;
  // The object keeps the size and hash measured on receipt, even when the caller supplied another
  // hash for the save. A new id in the key gives each store its own file instead of overwriting
  // the last one.
  StoredObject obj{"saves/" + t.app.id + "/" + newId(), body.size, body.sha256,
                   "application/gzip"};
  // The store is handed the step that puts the file in place, to run as part of its own update.
  // The lambda refers to body and obj, so it must not be kept past this call.
  s.store.putCloudSave(t.accountId, t.app.id, obj, recordedSHA,
                       [&] { return placeObject(body, s.objectsDir, obj.key); });
  return Answer{.body = describe(s, t)};
}

Outcome<Answer> setFromJson(Services& s, Call& c) {
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(std::string app, textField(body, "app", true));
  DS_ASSIGN(std::string user, textField(body, "username"));
  DS_ASSIGN(std::string team, textField(body, "team"));
  DS_ASSIGN(SaveTarget t, target(s, app, user, team));
  DS_ASSIGN(bool drop, boolField(body, "delete"));
  // A delete returns here, so any base64 or sha256 in the same body is ignored.
  if (drop) {
    s.store.dropCloudSave(t.accountId, t.app.id);
    return Answer{.body = describe(s, t)};
  }
  const Json* b64 = jsonField(body, "base64");
  if (!b64 || !b64->is_string()) return badRequest("base64 (the archive's bytes) is required");
  // An empty string is valid and gives a save of zero bytes. The source lambda below refers to
  // this buffer, which therefore has to live until storeSave returns.
  auto bytes = decodeBase64(b64->get_ref<const std::string&>());
  if (!bytes) return badRequest("base64 is not base64 text");
  DS_ASSIGN(std::string sha, textField(body, "sha256"));
  return storeSave(
      s, t, [&](const httplib::ContentReceiver& receive) {
        return receive(bytes->data(), bytes->size());
      },
      sha);
}

Outcome<Answer> setFromBody(Services& s, Call& c) {
  DS_ASSIGN(SaveTarget t, queryTarget(s, c));
  // Copied before c.reader is cleared, because the lambda below still reads through it. This comes
  // after the target is resolved, so a bad target returns with the body unread and c.reader still
  // set.
  const httplib::ContentReader* reader = c.reader;
  c.reader = nullptr;
  return storeSave(
      s, t, [reader](const httplib::ContentReceiver& receive) { return (*reader)(receive); },
      c.req.get_param_value("sha256"));
}

Outcome<Answer> bytes(Services& s, Call& c) {
  DS_ASSIGN(SaveTarget t, queryTarget(s, c));
  auto save = s.store.cloudSave(t.accountId, t.app.id);
  if (!save) return notFound("there is no cloud save for this app");
  auto obj = s.store.object(save->s3Key);
  // A missing record and a file that can't be served get the same answer. On success serveFile has
  // already filled c.res, and raw marks the answer as written.
  if (!obj || !serveFile(c.res, objectPath(s.objectsDir, obj->key), obj->sizeBytes,
                         "application/octet-stream")) {
    return notFound("the cloud save's object is missing");
  }
  return Answer{.raw = true};
}

}  // namespace

void addControlSaveRoutes(Router& r, Services& s) {
  r.get("/control/cloud-save", localOnly(s, [](Services& s, Call& c) -> Outcome<Answer> {
    DS_ASSIGN(SaveTarget t, queryTarget(s, c));
    return Answer{.body = describe(s, t)};
  }));
  r.get("/control/cloud-save/bytes", localOnly(s, bytes));
  r.post("/control/cloud-save", localOnly(s, setFromJson));
  // Registered as streaming because setFromBody reads through c.reader, where the POST route
  // parses a JSON body.
  r.streaming("PUT", "/control/cloud-save", localOnly(s, setFromBody));
}

}  // namespace kiv::devserver
