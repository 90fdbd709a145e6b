#include "publish/push.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sha256.h"
#include "cmd/kiv/api.h"
#include "cmd/kiv/creds.h"
#include "platform/fs.h"
#include "publish/api_origin.h"
#include "publish/content_type.h"
#include "base/print.h"
#include "publish/storage_put.h"

namespace kiv {
namespace {

constexpr std::string_view kPushUsage =
    "usage: kiv push --app SLUG --version SEMVER --os OS [--arch ARCH] [--ui-kind UI] "
    "[--ext-target TARGET] [--requires-auth] [--entrypoint PATH] FILE\n";

struct pushOptions {
  std::string app, version, channel, notes, os, arch, uiKind, extTarget, contentType,
      entrypoint;
  bool requiresAuth = false;
  bool json = false;
  std::string file;
};

// One entry of the app's version list.
struct versionRow {
  std::string ID, Semver, Channel;
};

// Text, or JSON null when empty (the platform tells "not given" apart from
// an empty value).
Json textOrNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

void declarePushFlags(FlagSet& fs, pushOptions& o) {
  fs.stringVar(&o.app, "app", "", "app slug (required)");
  fs.stringVar(&o.version, "version", "", "semver of the version to attach the build to (required)");
  fs.stringVar(&o.channel, "channel", "stable", "version channel: stable/beta/alpha/nightly");
  fs.stringVar(&o.notes, "notes", "", "release notes HTML for new versions");
  fs.stringVar(&o.os, "os", "", "target os: windows/linux/android/web/browser_ext (required)");
  fs.stringVar(&o.arch, "arch", "", "target arch: x86/x86_64/arm64/riscv (omit for web/browser_ext)");
  fs.stringVar(&o.uiKind, "ui-kind", "gui", "ui kind: gui/tui/cli");
  fs.stringVar(&o.extTarget, "ext-target", "",
               "browser target (required when --os=browser_ext): chromium/firefox/palemoon");
  fs.stringVar(&o.contentType, "content-type", "",
               "MIME type for the upload (locked into the presign); inferred from FILE's extension "
               "when omitted");
  fs.boolVar(&o.requiresAuth, "requires-auth", false,
             "force /v1/builds/{id}/download to require a signed-in caller (per-build login wall "
             "— private betas / NDA distros)");
  fs.stringVar(&o.entrypoint, "entrypoint", "",
               "relative path inside the unpacked build the desktop launcher should exec "
               "(required for zip / tar / tar.gz; omit for single-binary)");
  fs.boolVar(&o.json, "json", false, jsonFlagHelp);
}

// Parses the command line and checks it; a failure has printed the usage.
Result<pushOptions> parsePush(const std::vector<std::string>& args) {
  pushOptions o;
  FlagSet fs("push", FlagSet::Mode::exit);
  declarePushFlags(fs, o);
  fs.setUsage([&fs] {
    printErr(kPushUsage);
    fs.printDefaults();
  });
  if (Error err = fs.parse(args)) return fail(err);
  if (o.json) enterJSONMode();

  auto reject = [&fs](std::string_view msg) {
    fs.usage();
    return fail(newError(std::string(msg)));
  };
  if (o.app.empty() || o.version.empty() || o.os.empty()) {
    return reject("--app, --version, --os are required");
  }
  if (o.os == "browser_ext" && o.extTarget.empty()) {
    return reject("--ext-target is required when --os=browser_ext");
  }
  if (!o.extTarget.empty() && o.os != "browser_ext") {
    return reject("--ext-target is only valid when --os=browser_ext");
  }
  if (fs.args().size() != 1) return reject("exactly one positional FILE required");
  o.file = fs.args()[0];
  if (o.contentType.empty()) o.contentType = contentTypeFor(nativepath::base(o.file));
  return o;
}

// Strict on purpose of consistency: a single malformed row fails the whole list, so a caller never
// works with a partial one.
Result<std::vector<versionRow>> decodeVersions(const Json& list) {
  if (!list.is_array()) {
    return fail(errorf("json: cannot unmarshal %s into version list", jsonKind(list)));
  }
  std::vector<versionRow> rows;
  for (const Json& item : list) {
    versionRow r;
    // The checks are chained through err: once one fails, the rest are skipped and the first error
    // is reported.
    Error err = expectObject(item, "version row");
    if (!err) err = readString(item, "id", r.ID);
    if (!err) err = readString(item, "semver", r.Semver);
    if (!err) err = readString(item, "channel", r.Channel);
    if (err) return fail(err);
    rows.push_back(std::move(r));
  }
  return rows;
}

// The id of the version with this semver and channel, created when the app
// has none yet.
Result<std::string> findOrCreateVersion(const pushOptions& o, const std::string& token) {
  Json list;
  if (Error err = api("GET", posixpath::join({"/v1/apps", o.app, "edit/versions"}), nullptr, &list,
                      token)) {
    return fail(errorf("list versions: %w", err));
  }
  auto rows = decodeVersions(list);
  if (!rows) return fail(errorf("list versions: %w", rows.error()));
  for (const versionRow& r : *rows) {
    // Both texts must match exactly, and the first such row wins. A 1.2.0 in beta doesn't satisfy
    // a push of 1.2.0 to stable, and v1.2.0 is a different version from 1.2.0.
    if (r.Semver == o.version && r.Channel == o.channel) {
      printOut(sprintf("reusing existing version %s (%s) = %s\n", o.version, o.channel, shownText(r.ID)));
      // The id is returned as received; shownText is applied only to the printed copy.
      return r.ID;
    }
  }
  printOut(sprintf("creating version %s (%s)…\n", o.version, o.channel));
  // The notes are sent only on this path, so --notes has no effect on a version that is reused.
  Json body = {{"channel", o.channel}, {"notes_html", o.notes}, {"semver", o.version}};
  Json created;
  std::string id;
  Error err = api("POST", posixpath::join({"/v1/apps", o.app, "versions"}), &body, &created, token);
  if (!err) err = readString(created, "id", id);
  if (err) return fail(errorf("create version: %w", err));
  return id;
}

// A build file as a request body: exactly length bytes, each one passed
// through the running hash as the client pulls it, so the file is read
// once and never held whole.
class hashingFileReader final : public net::BodyReader {
 public:
  // Keeps references to the file and the hash, so both must outlive the reader. The length is the
  // budget for the whole body.
  hashingFileReader(platform::File& f, int64_t length, Sha256& hash)
      : f_(f), left_(length), hash_(hash) {}
  Result<size_t> read(char* buf, size_t n) override {
    // Caps the request at what is left of the announced length: with 10 bytes left, a request for
    // 16384 reads at most 10, and the next call returns 0 as the end. Bytes appended to the file
    // after its size was taken are therefore not sent.
    n = size_t(std::min<int64_t>(int64_t(n), left_));
    if (n == 0) return size_t(0);
    KIV_ASSIGN(size_t got, f_.read(std::span<char>(buf, n)));
    // Counts and hashes got, not n, since a read may return less than was asked for.
    hash_.update(buf, got);
    left_ -= int64_t(got);
    return got;
  }

 private:
  platform::File& f_;
  int64_t left_;
  Sha256& hash_;
};

// The size and content type given here describe the PUT that follows, so cmdPush must use the same
// values for both.
Result<presigned> presignBuild(const pushOptions& o, const std::string& versionID, int64_t size,
                               const std::string& token) {
  Json body = {{"arch", textOrNull(o.arch)},
               {"content_type", o.contentType},
               {"filename", nativepath::base(o.file)},
               {"os", o.os},
               {"size_bytes", size},
               {"ui_kind", o.uiKind}};
  return presignUpload(posixpath::join({"/v1/versions", versionID, "builds/upload-url"}), body,
                       token, "presign upload: %w");
}

// Must follow a successful upload: it sends the storage key from the presign together with the
// digest computed while the body was sent.
Result<std::string> registerBuild(const pushOptions& o, const std::string& versionID,
                                  const presigned& p, int64_t size, const Digest& sum,
                                  const std::string& token) {
  Json body = {{"arch", textOrNull(o.arch)},
               {"entrypoint", textOrNull(o.entrypoint)},
               {"ext_target", textOrNull(o.extTarget)},
               {"filename", nativepath::base(o.file)},
               {"os", o.os},
               {"requires_auth", o.requiresAuth},
               {"s3_key", p.s3Key},
               {"sha256", hexDigest(sum)},
               {"size_bytes", size},
               {"ui_kind", o.uiKind}};
  Json out;
  std::string id;
  Error err =
      api("POST", posixpath::join({"/v1/versions", versionID, "builds"}), &body, &out, token);
  if (!err) err = readString(out, "id", id);
  if (err) return fail(errorf("register build: %w", err));
  return id;
}

}  // namespace

std::vector<flagInfo> pushFlags() { return flagsOf(declarePushFlags); }

Error cmdPush(const std::vector<std::string>& args) {
  KIV_ASSIGN(pushOptions o, parsePush(args));
  KIV_ASSIGN(auto cr, loadCreds());
  const std::string& token = cr.AccessToken;
  KIV_ASSIGN(std::string versionID, findOrCreateVersion(o, token));

  KIV_ASSIGN(platform::File f, platform::openFile(o.file, {}));
  KIV_ASSIGN(platform::FileInfo info, f.stat());
  // POSIX opens a folder for reading; fail here, as Windows does, rather
  // than after a presign.
  if (info.isDir()) return errorf("read %s: is a directory", o.file);
  const int64_t size = info.size;

  KIV_ASSIGN(presigned p, presignBuild(o, versionID, size, token));
  KIV_ASSIGN(net::Request put, presignedPut(p.uploadURL, o.contentType));
  Sha256 hash;
  hashingFileReader body(f, size, hash);
  put.reader = &body;
  put.readerLength = size;
  printOut(sprintf("uploading %s (%d bytes) → MEGA S4…\n", o.file, size));
  KIV_TRY(sendPut(apiClient(), put, {"PUT to S3: %w", "PUT to S3 failed: HTTP %d %s"}));
  Digest sum = hash.finish();
  printOut(sprintf("uploaded; sha256=%s\n", hexDigest(sum)));
  f.close().ignore();

  KIV_ASSIGN(std::string buildID, registerBuild(o, versionID, p, size, sum, token));
  printOut(sprintf("registered build %s\n", shownText(buildID)));
  KIV_ASSIGN(std::string origin, apiOrigin());
  printOut(sprintf("download (after publish):\n  curl -L %s/v1/builds/%s/download\n", origin, shownText(buildID)));
  if (o.json) {
    OrderedJson result;
    result["build_id"] = buildID;
    result["version"] = o.version;
    result["version_id"] = versionID;
    result["channel"] = o.channel;
    result["sha256"] = hexDigest(sum);
    result["size_bytes"] = size;
    result["download_url"] = origin + "/v1/builds/" + buildID + "/download";
    printJSON(encodeIndent(result));
  }
  return {};
}

}  // namespace kiv
