#include "saves/sync/transfer.h"

#include <charconv>
#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "cmd/kiv/api.h"
#include "net/presigned_put.h"
#include "net/progress.h"
#include "platform/clock.h"
#include "saves/archive/fingerprint.h"
#include "saves/sync/session.h"
#include "saves/record/slug.h"

namespace kiv {

std::function<void(std::chrono::milliseconds)> registerSleeper = [](std::chrono::milliseconds d) {
  platform::sleepFor(d);
};

namespace {

constexpr std::string_view kArchiveType = "application/gzip";
// Of a refused download only enough for the message is read.
constexpr int64_t kRefusalBodyBytes = 4096;

std::string savesPath(std::string_view slug, std::string_view tail) {
  return posixpath::join({"/v1/apps", std::string(slug), std::string(tail)});
}

const apiErr* apiRefusal(const Error& err) { return as<apiErr>(err); }

bool refusedWith(const Error& err, int status, std::string_view code) {
  const apiErr* a = apiRefusal(err);
  return a && a->Status == status && a->Code == code;
}

// A text member that is present and not empty, else nullopt (missing, null,
// another type, or an answer that is not an object at all).
std::optional<std::string> nonEmptyText(const Json& obj, std::string_view key) {
  const Json* v = jsonField(obj, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

struct presignedSave {
  std::string url;
  pendingUpload upload;
};

// One presign request; a 409 "save_conflict" is errSaveConflict itself.
Result<presignedSave> presignSave(std::string_view slug, std::string_view token, std::string_view baseSHA,
                                  bool force, std::string_view archive, std::string_view archiveSHA) {
  Json body = {{"base_sha256", baseSHA}, {"force", force}, {"size_bytes", int64_t(archive.size())}};
  // The upload's age counts from just before it was asked for.
  Time issued = platform::nowLocal();
  Json answer;
  if (Error err = api("POST", savesPath(slug, "saves/upload-url"), &body, &answer, token)) {
    if (refusedWith(err, 409, "save_conflict")) return fail(errSaveConflict);
    return fail(errorf("presign save upload: %w", err));
  }
  auto url = nonEmptyText(answer, "upload_url");
  auto key = nonEmptyText(answer, "s3_key");
  if (!url || !key) return fail(newError("presign save upload: response lacks upload_url or s3_key"));
  return presignedSave{*url, pendingUpload{*key, std::string(archiveSHA), int64_t(archive.size()), issued}};
}

// The declared length of a response, or -1 when it declares none (or
// something that is not a length).
int64_t declaredLength(const net::Headers& h) {
  auto cl = h.get("Content-Length");
  if (!cl) return -1;
  int64_t n = -1;
  auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
  if (ec != std::errc() || end != cl->data() + cl->size() || n < 0) return -1;
  return n;
}

}  // namespace

bool reusableFor(const std::optional<pendingUpload>& p, std::string_view archive, std::string_view archiveSHA,
                 const Time& now) {
  if (!p || p->S3Key.empty() || p->SHA256 != archiveSHA || p->Size != int64_t(archive.size())) return false;
  // Whole seconds first: the zero time is too far back for nanoseconds to
  // fit in 64 bits.
  int64_t seconds = now.unix - p->IssuedAt.unix;
  int64_t nanos = int64_t(now.nanos) - p->IssuedAt.nanos;
  if (seconds < 0 || (seconds == 0 && nanos < 0)) return false;  // issued in the future
  const int64_t lifetime = pendingUploadLifetime.count();
  if (seconds > lifetime) return false;
  return seconds * 1000000000 + nanos < lifetime * 1000000000;
}

Error putBytes(std::string_view url, std::string_view bytes, std::string_view contentType) {
  auto req = presignedPut(url, contentType);
  if (!req) return errorf("PUT to S3: %w", req.error());
  bytesBody body(bytes);
  req->reader = &body;
  req->readerLength = int64_t(bytes.size());
  return sendPut(apiClient(), *req, {"PUT to S3: %w", "PUT to S3 failed: HTTP %d %s"});
}

Error registerSave(std::string_view slug, std::string_view token, const pendingUpload& p, std::string_view baseSHA,
                   bool force) {
  Json body = {{"base_sha256", baseSHA}, {"force", force},     {"s3_key", p.S3Key},
               {"sha256", p.SHA256},     {"size_bytes", p.Size}};
  const std::string path = savesPath(slug, "saves");
  // A forced register is never repeated blindly: its outcome is settled
  // through the metadata instead (forcedOutcome).
  const int attempts = force ? 1 : registerAttempts;
  Error last;
  for (int i = 0; i < attempts; i++) {
    if (i > 0) registerSleeper(i * registerBackoffUnit);
    last = api("POST", path, &body, nullptr, token);
    if (!last) return {};
    if (const apiErr* a = apiRefusal(last); a && a->Status < 500) return last;
  }
  return last;
}

Result<std::optional<pendingUpload>> forcedOutcome(std::string_view slug, std::string_view token,
                                                   const pendingUpload& p, const Error& registerErr) {
  auto meta = fetchSaveMeta(slug, token);
  if (meta && meta->Exists && meta->SHA256 == p.SHA256) return std::optional<pendingUpload>(p);
  std::string cloud = meta ? shortHash(meta->cloudSHA()) : "unknown";
  return fail(errorf("save conflict: the forced upload's outcome is unknown (%v) and the cloud save (sha256=%s) "
                     "is not this upload, so it was not overwritten again. Check `kiv saves status %s`, then "
                     "re-run `kiv saves push %s --force` if you still want to replace it",
                     registerErr, cloud, slug, slug));
}

uploadResult uploadSave(std::string_view slug, std::string_view token, std::string_view baseSHA, bool force,
                        const std::optional<pendingUpload>& pending, std::string_view archive,
                        std::string_view archiveSHA) {
  std::optional<pendingUpload> current;
  if (reusableFor(pending, archive, archiveSHA, platform::now())) current = pending;
  int presigns = 0;
  std::string url;          // the last URL presigned in this call
  bool mustSend = false;    // the bytes are not known to be under current's key
  bool resendUsed = false;  // the one resend after "upload_changed"
  Error last;               // the last register or PUT error met
  for (;;) {
    if (!current) {
      if (presigns >= presignRounds) return {std::nullopt, errorf("register save: %w", last)};
      auto p = presignSave(slug, token, baseSHA, force, archive, archiveSHA);
      if (!p) return {std::nullopt, p.error()};
      current = p->upload;
      presigns++;
      url = p->url;
      mustSend = true;
      resendUsed = false;
    }
    if (mustSend) {
      if (Error err = putBytes(url, archive, kArchiveType)) {
        if (!resendUsed) return {std::nullopt, err};
        current.reset();
        last = err;
        continue;
      }
    }
    Error err = registerSave(slug, token, *current, baseSHA, force);
    if (!err) return {current, {}};
    const apiErr* a = apiRefusal(err);
    if (force && (!a || a->Status >= 500)) {
      auto settled = forcedOutcome(slug, token, *current, err);
      if (!settled) return {std::nullopt, settled.error()};
      return {*settled, {}};
    }
    if (a && a->Status == 409 && a->Code == "save_conflict") return {current, errSaveConflict};
    if (!a || a->Status != 400) return {std::nullopt, errorf("register save: %w", err)};
    last = err;
    if (a->Code == "upload_changed") {
      if (!url.empty() && !resendUsed) {
        // The same bytes once more to the same URL, then register again.
        resendUsed = true;
        continue;
      }
    } else if (a->Code != "upload_expired" && a->Code != "upload_missing" && a->Code != "bad_request") {
      return {std::nullopt, errorf("register save: %w", err)};
    }
    current.reset();
    mustSend = false;
  }
}

Result<std::string> downloadSaveBlob(std::string_view slug, std::string_view token) {
  KIV_ASSIGN(net::URL u, endpointURL(savesPath(slug, "saves/download")));
  net::Request req;
  req.url = u.str();
  req.headers.set("Authorization", "Bearer " + std::string(token));
  req.headers.set("Kiv-Save-Protocol", "2");
  std::string bytes;
  // The progress line of a download of known length (nothing unless
  // standard error is a terminal).
  std::unique_ptr<progressLine> progress;
  // A declared length over the limit is refused before any of the body is
  // read; without one, the limit holds while reading.
  req.onHead = [&](int status, const net::Headers& h) -> Error {
    if (status >= 300) return {};
    int64_t declared = declaredLength(h);
    if (declared > maxDownloadBytes) {
      return errorf("download save: %d bytes is over the %d-byte limit", declared, maxDownloadBytes);
    }
    if (declared > 0) {
      bytes.reserve(size_t(declared));
      progress.reset(new progressLine(stderrProgress(declared)));
    }
    return {};
  };
  req.sink = [&](std::string_view chunk) -> Error {
    if (int64_t(bytes.size() + chunk.size()) > maxDownloadBytes) {
      return errorf("download save: over the %d-byte limit", maxDownloadBytes);
    }
    bytes.append(chunk);
    if (progress) progress->update(int64_t(bytes.size()));
    return {};
  };
  req.maxBodyBytes = kRefusalBodyBytes;
  req.cutBody = true;
  req.keepPartialBody = true;
  auto sent = apiClient().send(req);
  if (progress) progress->finish();
  KIV_ASSIGN(net::Response res, std::move(sent));
  if (res.status == 426) return fail(errClientUpdate);
  if (res.status < 300) {
    if (res.bodyError) return fail(errorf("download save: %w", res.bodyError));
    return bytes;
  }
  return fail(makeError<net::statusError>(res.status, errorf("download save: HTTP %d %s", res.status, res.body).message()));
}

Result<std::string> fetchVerifiedBlob(std::string_view slug, std::string_view token, const saveMetadata& meta) {
  KIV_ASSIGN(std::string bytes, downloadSaveBlob(slug, token));
  std::string got = sha256Bytes(bytes);
  if (got != meta.SHA256) {
    return fail(errorf("downloaded save sha256 mismatch: got %s, want %s", shortHash(got), shortHash(meta.SHA256)));
  }
  return bytes;
}

}  // namespace kiv
