// Publishing: versions, builds, signatures and patches, and the download
// links that kiv prints as hints.
#include <set>

#include "base/sha256.h"
#include "devserver/crypto.h"
#include "devserver/services.h"
#include "internal/vuduz/patch.h"
#include "internal/vuduz/signature.h"
#include "platform/fs.h"

namespace kiv::devserver {

namespace {

// The largest build, signature or patch the server takes.
constexpr int64_t kMaxObjectBytes = int64_t(64) << 30;

// createVersion compares exactly, so "Stable" is refused.
const std::set<std::string> kChannels = {"stable", "beta", "alpha", "nightly"};
// presignBuild refuses an os outside this set before it issues a key.
const std::set<std::string> kOSes = {"windows", "linux", "android", "web", "browser_ext"};

// A stored object as the delta formats read it.
class ObjectReader final : public vuduz::Reader {
 public:
  explicit ObjectReader(platform::File f) : f_(std::move(f)) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    // The delta formats work on bytes and File reads chars, so the caller's buffer is passed on
    // under another type, with no second buffer.
    return f_.read(std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()));
  }

 private:
  platform::File f_;
};

Outcome<ObjectReader> openObject(Services& s, const StoredObject& obj) {
  auto f = platform::openFile(objectPath(s.objectsDir, obj.key), {});
  // The store knows this object, so a file that won't open is the server's failure and gets 500,
  // not 404.
  if (!f) return refuse(500, "internal", "cannot open the stored object");
  return ObjectReader(std::move(*f));
}

// A signature describes one file: it must be the build's.
Outcome<void> signatureOfBuild(Services& s, const StoredObject& obj, const Build& b) {
  DS_ASSIGN(ObjectReader r, openObject(s, obj));
  auto sig = vuduz::ReadSignature(r);
  if (!sig) return badRequest("the uploaded object is not a signature: " + sig.error().message());
  // The digests are compared as text, which works because both sides are lowercase hex;
  // validSHA256 holds clients to the same form.
  std::string described = hexDigest(sig->WholeHash);
  if (described != b.sha256) {
    return refuse(400, "hash_mismatch",
                  "the signature describes a file with sha256 " + described + ", not build " +
                      b.id + " with sha256 " + b.sha256,
                  {{"signature_sha256", described}, {"build_sha256", b.sha256}});
  }
  return {};
}

// A patch leads from its source build's bytes to its target build's.
Outcome<void> patchOfBuilds(Services& s, const StoredObject& obj, const Build& from,
                            const Build& to) {
  DS_ASSIGN(ObjectReader r, openObject(s, obj));
  // The size comes from the stored object's record, as ObjectReader offers no way to ask for a
  // length.
  auto p = vuduz::OpenPatchSized(r, obj.sizeBytes);
  if (!p) return badRequest("the uploaded object is not a patch: " + p.error().message());
  struct {
    const char* which;
    std::string got;
    const Build& build;
  } ends[] = {{"source", hexDigest(p->header().SourceHash), from},
              {"target", hexDigest(p->header().TargetHash), to}};
  // The source is checked first, so a patch that is wrong at both ends is refused for its source.
  // The detail's key follows the end at fault: "source_sha256" or "target_sha256".
  for (auto& e : ends) {
    if (e.got == e.build.sha256) continue;
    return refuse(400, "hash_mismatch",
                  std::string("the patch's ") + e.which + " hash is " + e.got + ", not build " +
                      e.build.id + "'s sha256 " + e.build.sha256,
                  {{std::string(e.which) + "_sha256", e.got}, {"build_sha256", e.build.sha256}});
  }
  return {};
}

Outcome<int64_t> objectSize(const Json& body) {
  DS_ASSIGN(int64_t size, intField(body, "size_bytes", true));
  // The limit is 64 * 2^30 = 68719476736 bytes, and a size of exactly that is accepted, as is 0
  // for an empty object.
  if (size < 0 || size > kMaxObjectBytes) {
    return badRequest("size_bytes must be between 0 and " + std::to_string(kMaxObjectBytes));
  }
  return size;
}

// Issues a storage key under prefix and answers with its presigned URL.
Answer presign(Services& s, Call& c, Upload u, const std::string& prefix) {
  // The new id at the end gives every upload a key of its own, so a second upload for the same
  // version or build doesn't overwrite the first. A build's key looks like "builds/", the
  // version's id, "/" and the new id.
  u.key = prefix + "/" + newId();
  u.issuedAt = nowUnix();
  // Recorded before the client learns the key. The kind, owner and ref stored here are what the
  // matching register handler passes to checkUpload, so both sides must form them alike.
  s.store.issueUpload(u);
  return Answer{.body = {{"upload_url", s.presignPut(c.req, u.key, u.sizeBytes, u.contentType)},
                         {"s3_key", u.key}}};
}

// The bytes don't pass through this handler: the client gets a redirect to a presigned URL. An
// empty obj becomes a 404 that names what was looked for.
Outcome<Answer> redirectTo(Services& s, Call& c, const std::optional<StoredObject>& obj,
                           const std::string& what) {
  if (!obj) return notFound("no " + what + " stored");
  return Answer{.redirect = s.presignGet(c.req, obj->key)};
}

// The caller and the version or build named in the path, for a publisher
// of its app.
struct VersionCall {
  Account who;
  Version v;
};
// The caller is settled first, so a request without a valid one is refused before it can learn
// whether the version exists. The team comes from the version found, not from anything the request
// claims.
Outcome<VersionCall> publisherVersion(Services& s, Call& c) {
  DS_ASSIGN(Account who, s.who(c));
  DS_ASSIGN(Version v, s.store.version(c.param(1)));
  DS_TRY(s.store.requirePublisher(who, v.teamId));
  return VersionCall{who, v};
}

struct BuildCall {
  Account who;
  Build b;
};
// Works as publisherVersion does, with the team taken from the build. The signature handlers for
// upload, registration and download all start here.
Outcome<BuildCall> publisherBuild(Services& s, Call& c) {
  DS_ASSIGN(Account who, s.who(c));
  DS_ASSIGN(Build b, s.store.build(c.param(1)));
  DS_TRY(s.store.requirePublisher(who, b.teamId));
  return BuildCall{who, b};
}

Outcome<Answer> listVersions(Services& s, Call& c) {
  DS_ASSIGN(Account who, s.who(c));
  DS_ASSIGN(App app, s.publisherApp(who, c.param(1)));
  return Answer{.body = s.store.listVersions(app.id)};
}

Outcome<Answer> createVersion(Services& s, Call& c) {
  DS_ASSIGN(Account who, s.who(c));
  DS_ASSIGN(App app, s.publisherApp(who, c.param(1)));
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(std::string semver, textField(body, "semver", true));
  DS_ASSIGN(std::string channel, textField(body, "channel"));
  DS_ASSIGN(std::string notes, textField(body, "notes_html"));
  // Must come before the lookup, which would refuse an empty channel as unknown.
  if (channel.empty()) channel = "stable";
  if (!kChannels.contains(channel)) return badRequest("unknown channel " + channel);
  DS_ASSIGN(Json v, s.store.createVersion(app.id, semver, channel, notes));
  return Answer{.status = 201, .body = v};
}

Outcome<Answer> presignBuild(Services& s, Call& c) {
  DS_ASSIGN(VersionCall vc, publisherVersion(s, c));
  auto& [who, v] = vc;
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(std::string filename, textField(body, "filename", true));
  DS_ASSIGN(std::string os, textField(body, "os", true));
  DS_ASSIGN(std::string type, textField(body, "content_type", true));
  DS_ASSIGN(int64_t size, objectSize(body));
  if (!kOSes.contains(os)) return badRequest("unknown os " + os);
  // The ref ties the key to this version: registerBuild passes the same kind, caller and version
  // id to checkUpload.
  return presign(s, c, Upload{.kind = "build", .owner = who.id, .appId = v.appId, .ref = v.id,
                              .sizeBytes = size, .contentType = type},
                 "builds/" + v.id);
}

// Checks the whole body first, then the upload, and only then writes the build. The build's key,
// digest and size are taken from the stored object, not from the body.
Outcome<Answer> registerBuild(Services& s, Call& c) {
  DS_ASSIGN(VersionCall vc, publisherVersion(s, c));
  auto& [who, v] = vc;
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(std::string key, textField(body, "s3_key", true));
  DS_ASSIGN(std::string sha, textField(body, "sha256", true));
  DS_ASSIGN(std::string filename, textField(body, "filename", true));
  DS_ASSIGN(std::string os, textField(body, "os", true));
  DS_ASSIGN(bool requiresAuth, boolField(body, "requires_auth"));
  DS_ASSIGN(int64_t size, objectSize(body));
  // The values are thrown away here; the loop is for the refusal when one of these optional
  // members isn't a string, since the raw members are copied into fields further down.
  for (const char* k : {"arch", "entrypoint", "ext_target", "ui_kind"}) DS_TRY(textField(body, k));
  if (!validSHA256(sha)) return badRequest("sha256 must be 64 lowercase hex digits");
  DS_ASSIGN(StoredObject obj, s.store.checkUpload(key, "build", who.id, v.id, size, sha));
  Json fields = Json::object();
  // Only the listed members are carried over, so an unknown one in the body is dropped, and one
  // that wasn't sent stays absent instead of turning into an empty value.
  for (const char* k : {"arch", "entrypoint", "ext_target", "filename", "os", "requires_auth",
                        "ui_kind"}) {
    if (auto* f = jsonField(body, k)) fields[k] = *f;
  }
  Build b{.versionId = v.id, .s3Key = obj.key, .sha256 = obj.sha256, .sizeBytes = obj.sizeBytes,
          .requiresAuth = requiresAuth};
  DS_ASSIGN(std::string arch, textField(body, "arch"));
  // Must run before registerBuild, or the lookup could find the very build being added and report
  // it as an earlier one.
  auto earlier = s.store.sameTargetBuild(v.id, os, arch);
  DS_ASSIGN(std::string id, s.store.registerBuild(b, fields));
  // Allowed (a rebuild), but worth a line: it is often a push to the
  // wrong version.
  if (earlier) {
    // The arch is shown only when given: "linux/x64" with one, plain "linux" without.
    s.monitor.note("version " + v.semver + " (" + v.channel + ") has another build for " + os +
                   (arch.empty() ? "" : "/" + arch) + ": " + *earlier + ", now also " + id);
  }
  return Answer{.status = 201,
                .body = {{"id", id}, {"version_id", v.id}, {"sha256", obj.sha256},
                         {"size_bytes", obj.sizeBytes}}};
}

Outcome<Answer> presignSignature(Services& s, Call& c) {
  DS_ASSIGN(BuildCall bc, publisherBuild(s, c));
  auto& [who, b] = bc;
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(std::string type, textField(body, "content_type"));
  DS_ASSIGN(int64_t size, objectSize(body));
  // Here the ref is the build's id, which registerSignature repeats. The content type is optional,
  // unlike for a build, and falls back to plain bytes.
  return presign(s, c, Upload{.kind = "signature", .owner = who.id, .appId = b.appId, .ref = b.id,
                              .sizeBytes = size,
                              .contentType = type.empty() ? "application/octet-stream" : type},
                 "signatures/" + b.id);
}

Outcome<Answer> registerSignature(Services& s, Call& c) {
  DS_ASSIGN(BuildCall bc, publisherBuild(s, c));
  auto& [who, b] = bc;
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(std::string key, textField(body, "s3_key", true));
  // This request carries no size, so -1 goes in its place, a value objectSize would refuse and no
  // real upload can have.
  DS_ASSIGN(StoredObject obj, s.store.checkUpload(key, "signature", who.id, b.id, -1, ""));
  // Reads the object's content before setSignature, so that a signature of some other file never
  // becomes attached to the build.
  DS_TRY(signatureOfBuild(s, obj, b));
  DS_TRY(s.store.setSignature(b.id, obj));
  return Answer{.body = {{"build_id", b.id}, {"size_bytes", obj.sizeBytes}}};
}

// Asks for a publisher of the app, whereas downloadBuild and downloadPatch are open to other
// callers.
Outcome<Answer> downloadSignature(Services& s, Call& c) {
  DS_ASSIGN(BuildCall bc, publisherBuild(s, c));
  auto& [who, b] = bc;
  return redirectTo(s, c, s.store.signature(b.id), "signature");
}

// The two builds of a patch, which must belong to one app the caller
// publishes.
Outcome<std::pair<Build, Build>> patchBuilds(Services& s, const Account& who, const Json& body) {
  DS_ASSIGN(std::string fromId, textField(body, "from_build_id", true));
  DS_ASSIGN(std::string toId, textField(body, "to_build_id", true));
  DS_ASSIGN(Build from, s.store.build(fromId));
  DS_ASSIGN(Build to, s.store.build(toId));
  // Has to come before the publisher check, which looks at the source build's team alone: with
  // both builds in one app, that one check stands for both.
  if (from.appId != to.appId) return badRequest("the two builds belong to different apps");
  DS_TRY(s.store.requirePublisher(who, from.teamId));
  return std::pair{from, to};
}

Outcome<Answer> presignPatch(Services& s, Call& c) {
  DS_ASSIGN(Account who, s.who(c));
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(auto builds, patchBuilds(s, who, body));
  DS_ASSIGN(std::string type, textField(body, "content_type"));
  DS_ASSIGN(int64_t size, objectSize(body));
  auto& [from, to] = builds;
  // The ref holds both ids in order, so a key issued for a patch from A to B can't be registered
  // as one from B to A.
  return presign(s, c, Upload{.kind = "patch", .owner = who.id, .appId = from.appId,
                              .ref = from.id + "/" + to.id, .sizeBytes = size,
                              .contentType = type.empty() ? "application/octet-stream" : type},
                 "patches/" + from.id + "/" + to.id);
}

Outcome<Answer> registerPatch(Services& s, Call& c) {
  DS_ASSIGN(Account who, s.who(c));
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(auto builds, patchBuilds(s, who, body));
  DS_ASSIGN(std::string key, textField(body, "s3_key", true));
  DS_ASSIGN(int64_t size, objectSize(body));
  auto& [from, to] = builds;
  // The ref must be put together exactly as in presignPatch, source id, "/", target id, or no
  // upload would match.
  DS_ASSIGN(StoredObject obj,
            s.store.checkUpload(key, "patch", who.id, from.id + "/" + to.id, size, ""));
  // Both hashes in the patch's header must fit the named builds before it is registered; a client
  // would otherwise be offered a patch that doesn't apply to its file.
  DS_TRY(patchOfBuilds(s, obj, from, to));
  DS_ASSIGN(std::string id, s.store.registerPatch(from.id, to.id, obj));
  return Answer{.status = 201, .body = {{"id", id}, {"from_build_id", from.id},
                                        {"to_build_id", to.id}, {"size_bytes", obj.sizeBytes}}};
}

// Downloads are public unless a build asks for a signed-in caller.
Outcome<void> mayDownload(Services& s, Call& c, const Build& b) {
  // Returns before s.who is called, so a caller without a token can fetch a public build.
  if (!b.requiresAuth) return {};
  // Called for its refusal alone; which account it is doesn't matter.
  DS_ASSIGN(Account who, s.who(c));
  (void)who;
  return {};
}

Outcome<Answer> downloadBuild(Services& s, Call& c) {
  DS_ASSIGN(Build b, s.store.build(c.param(1)));
  DS_TRY(mayDownload(s, c, b));
  return redirectTo(s, c, s.store.object(b.s3Key), "build");
}

Outcome<Answer> downloadPatch(Services& s, Call& c) {
  DS_ASSIGN(Build from, s.store.build(c.param(1)));
  DS_ASSIGN(Build to, s.store.build(c.param(2)));
  // One build that requires sign-in is enough to require it for the patch, whichever end it is.
  DS_TRY(mayDownload(s, c, from));
  DS_TRY(mayDownload(s, c, to));
  return redirectTo(s, c, s.store.patch(from.id, to.id), "patch");
}

}  // namespace

void addPublishRoutes(Router& r, Services& s) {
  // The handlers keep a reference to s, so it must outlive the router's server.
  auto bind = [&s](RouteFn fn) { return bindRoute(s, fn); };
  r.get(R"(/v1/apps/([^/]+)/edit/versions)", bind(listVersions));
  r.post(R"(/v1/apps/([^/]+)/versions)", bind(createVersion));
  r.post(R"(/v1/versions/([^/]+)/builds/upload-url)", bind(presignBuild));
  // httplib matches a pattern against the whole path and "[^/]+" stops at a slash, so this route
  // doesn't catch ".../builds/upload-url". The captured segment is what handlers read as
  // c.param(1).
  r.post(R"(/v1/versions/([^/]+)/builds)", bind(registerBuild));
  r.post(R"(/v1/builds/([^/]+)/signature/upload-url)", bind(presignSignature));
  r.post(R"(/v1/builds/([^/]+)/signature)", bind(registerSignature));
  r.get(R"(/v1/builds/([^/]+)/signature/download)", bind(downloadSignature));
  r.get(R"(/v1/builds/([^/]+)/download)", bind(downloadBuild));
  r.post("/v1/patches/upload-url", bind(presignPatch));
  r.post("/v1/patches", bind(registerPatch));
  r.get(R"(/v1/patches/([^/]+)/([^/]+)/download)", bind(downloadPatch));
}

}  // namespace kiv::devserver
