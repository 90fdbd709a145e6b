// Cloud saves of the signed-in account, and the app's save path
// declarations that publishers edit.
#include "devserver/crypto.h"
#include "devserver/services.h"
#include "saves/locations/declarations.h"

namespace kiv::devserver {

namespace {

// Stored text that does not parse reads as an empty object, so a bad record costs the caller the
// declarations but not the whole answer.
Json savePathsJson(const App& app) {
  auto j = parseJson(app.savePaths);
  return j ? *j : Json::object();
}

// An app without a cloud save is a normal answer here, unlike in downloadSave: exists is false,
// sha256 and updated_at are empty and size_bytes is 0.
Outcome<Answer> metadata(Services& s, Call& c) {
  DS_ASSIGN(Account who, s.who(c));
  DS_ASSIGN(App app, s.store.app(c.param(1)));
  auto save = s.store.cloudSave(who.id, app.id);
  return Answer{.body = {{"exists", save.has_value()},
                         {"sha256", save ? save->sha256 : ""},
                         {"size_bytes", save ? save->sizeBytes : 0},
                         {"updated_at", save ? rfc3339(save->updatedAt) : ""},
                         {"save_paths", savePathsJson(app)}}};
}

// The members that presignSave and registerSave both read. One parser serves the two, so the same
// size limits hold when the URL is issued and when the save is registered.
struct SaveRequest {
  std::string baseSHA;
  bool force = false;
  int64_t size = 0;
};

// maxBytes: the largest archive the server takes (a setting).
Outcome<SaveRequest> saveRequest(const Json& body, int64_t maxBytes) {
  // Only size_bytes is required. A missing base_sha256 arrives as the empty string, and judging
  // the base is left to the store.
  SaveRequest r;
  DS_ASSIGN(r.baseSHA, textField(body, "base_sha256"));
  DS_ASSIGN(r.force, boolField(body, "force"));
  DS_ASSIGN(r.size, intField(body, "size_bytes", true));
  // Both ends are allowed: with maxBytes 1000, sizes 1 and 1000 pass while 0 and 1001 are refused.
  if (r.size < 1 || r.size > maxBytes) {
    return badRequest("size_bytes must be between 1 and " + std::to_string(maxBytes));
  }
  return r;
}

// First half of a push. The base is checked before a URL is issued, so a conflict is answered
// before the client has sent the archive.
Outcome<Answer> presignSave(Services& s, Call& c) {
  DS_ASSIGN(Account who, s.who(c));
  DS_ASSIGN(App app, s.store.app(c.param(1)));
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(SaveRequest r, saveRequest(body, s.store.settings().maxSaveBytes));
  DS_TRY(s.store.checkSaveBase(who.id, app.id, r.baseSHA, r.force));
  // A new id in the key gives each request its own object, so a push does not write over the
  // archive of the current save. Kind, owner, app and size are what registerSave later passes to
  // checkUpload for this key.
  Upload u{.key = "saves/" + app.id + "/" + newId(), .kind = "save", .owner = who.id,
           .appId = app.id, .ref = app.id, .sizeBytes = r.size,
           .contentType = "application/gzip", .issuedAt = nowUnix()};
  // Recorded before the URL goes out, so the store knows of the key by the time a client can use
  // it.
  s.store.issueUpload(u);
  return Answer{.body = {{"upload_url", s.presignPut(c.req, u.key, u.sizeBytes, u.contentType)},
                         {"s3_key", u.key}}};
}

// Second half of a push, once the archive is in storage. Base, force and size are read again from
// this body, and the base goes to the store a second time, because another push may have been
// registered since presignSave looked.
Outcome<Answer> registerSave(Services& s, Call& c) {
  DS_ASSIGN(Account who, s.who(c));
  DS_ASSIGN(App app, s.store.app(c.param(1)));
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(SaveRequest r, saveRequest(body, s.store.settings().maxSaveBytes));
  DS_ASSIGN(std::string key, textField(body, "s3_key", true));
  DS_ASSIGN(std::string sha, textField(body, "sha256", true));
  if (!validSHA256(sha)) {
    return badRequest("sha256 must be 64 lowercase hex digits");
  }
  // The upload is checked before the base: a conflict answer tells kiv
  // that this object is worth keeping for a later forced push.
  DS_ASSIGN(StoredObject obj, s.store.checkUpload(key, "save", who.id, app.id, r.size, sha));
  // The save is registered from the object that checkUpload returned, not from the hash and size
  // in the request.
  DS_ASSIGN(CloudSave save, s.store.registerSave(who.id, app.id, r.baseSHA, r.force, obj));
  return Answer{.body = {{"sha256", save.sha256},
                         {"size_bytes", save.sizeBytes},
                         {"updated_at", rfc3339(save.updatedAt)}}};
}

// Answers with a redirect to a signed storage URL, so the archive itself does not pass through the
// API listener.
Outcome<Answer> downloadSave(Services& s, Call& c) {
  DS_ASSIGN(Account who, s.who(c));
  DS_ASSIGN(App app, s.store.app(c.param(1)));
  auto save = s.store.cloudSave(who.id, app.id);
  if (!save) return notFound("there is no cloud save for this app");
  return Answer{.redirect = s.presignGet(c.req, save->s3Key)};
}

// What a publisher needs before a PATCH: the current declarations and the revision number that
// patchApp requires.
Outcome<Answer> editApp(Services& s, Call& c) {
  DS_ASSIGN(Account who, s.who(c));
  DS_ASSIGN(App app, s.publisherApp(who, c.param(1)));
  return Answer{.body = {{"slug", app.slug},
                         {"name", app.name},
                         {"save_paths", savePathsJson(app)},
                         {"save_paths_rev", app.savePathsRev}}};
}

// The declarations of a PATCH, validated as kiv validates them before it
// sends them.
Outcome<std::string> checkedSavePaths(const Json& value) {
  // decodeSavePaths works on text, so the parsed value is encoded again first.
  auto decls = decodeSavePaths(encodeCompact(value));
  if (!decls) return refuse(400, "invalid_save_paths", decls.error().message());
  // A true Error means failure. When it is a savePathError, the details tell the client which
  // system, entry and reason are at fault; otherwise only the message is sent.
  if (Error err = validateSavePaths(*decls)) {
    if (auto* e = as<savePathError>(err)) {
      return refuse(400, "invalid_save_paths", err.message(),
                    {{"os", e->os}, {"index", e->index}, {"reason", e->reason}});
    }
    return refuse(400, "invalid_save_paths", err.message());
  }
  // The text to store is rebuilt from the decoded declarations, so it holds what was validated and
  // not the client's own JSON.
  Json stored = Json::object();
  for (auto& [os, paths] : *decls) stored[os] = paths;
  return encodeCompact(stored);
}

// The revision is mandatory and travels to the store together with the new text. The answer
// carries the new revision, which lets a client edit again without another read.
Outcome<Answer> patchApp(Services& s, Call& c) {
  DS_ASSIGN(Account who, s.who(c));
  DS_ASSIGN(App app, s.publisherApp(who, c.param(1)));
  DS_ASSIGN(Json body, c.json());
  const Json* paths = jsonField(body, "save_paths");
  if (!paths) return badRequest("nothing to change: send save_paths");
  DS_ASSIGN(int64_t rev, intField(body, "save_paths_rev", true));
  DS_ASSIGN(std::string stored, checkedSavePaths(*paths));
  DS_ASSIGN(int64_t newRev, s.store.setSavePaths(app.id, stored, rev));
  // Dereferenced without a check because checkedSavePaths has just produced this text with
  // encodeCompact.
  return Answer{.body = {{"save_paths", *parseJson(stored)}, {"save_paths_rev", newRev}}};
}

}  // namespace

// Capture 1 of each pattern is the app's slug, which handlers read as param(1). The handlers keep
// a reference to s, so it must outlive the router's use. The registration path ends in /saves
// without a slash, yet it still falls under the save protocol check, since isSavesPath appends
// one.
void addSaveRoutes(Router& r, Services& s) {
  auto bind = [&s](RouteFn fn) { return bindRoute(s, fn); };
  r.get(R"(/v1/apps/([^/]+)/saves/metadata)", bind(metadata));
  r.post(R"(/v1/apps/([^/]+)/saves/upload-url)", bind(presignSave));
  r.post(R"(/v1/apps/([^/]+)/saves)", bind(registerSave));
  r.get(R"(/v1/apps/([^/]+)/saves/download)", bind(downloadSave));
  r.get(R"(/v1/apps/([^/]+)/edit)", bind(editApp));
  r.patch(R"(/v1/apps/([^/]+))", bind(patchApp));
}

}  // namespace kiv::devserver
