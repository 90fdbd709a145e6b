#include "publish/delta_exchange.h"

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sha256.h"
#include "cmd/kiv/api.h"
#include "cmd/kiv/creds.h"
#include "cmd/kiv/version.h"
#include "internal/vuduz/diff.h"
#include "internal/vuduz/patch.h"
#include "internal/vuduz/signature.h"
#include "net/http.h"
#include "platform/cpu.h"
#include "platform/fs.h"
#include "publish/api_origin.h"
#include "publish/file_io.h"
#include "base/print.h"
#include "publish/storage_put.h"

namespace kiv {
namespace {

// Shared by the presign requests and the PUT itself. A presigned URL can be bound to a content
// type, so the two have to agree.
constexpr std::string_view kOctetStream = "application/octet-stream";

// Ends a download whose remaining bytes are not needed.
const Error errHaveEnough = newError("have enough");

// For example, build "b1" with tail "signature/download" gives "/v1/builds/b1/signature/download".
std::string buildPath(const std::string& buildID, std::string_view tail) {
  return posixpath::join({"/v1/builds", buildID, tail});
}

// Sends bytes to a presigned URL as an octet stream, announcing it with
// announce first.
Error putBytes(const presigned& p, std::span<const uint8_t> bytes, const std::string& announce,
               const putWording& wording) {
  // Made before the announcement is printed, so a URL that can't be turned into a request fails
  // without claiming an upload.
  KIV_ASSIGN(net::Request put, presignedPut(p.uploadURL, kOctetStream));
  bytesBody body(bytes);
  // The request holds only a pointer to the local body, so sendPut has to finish with it before
  // this function returns.
  put.reader = &body;
  put.readerLength = int64_t(bytes.size());
  printOut(announce);
  return sendPut(apiClient(), put, wording);
}

// The patch from the source the signature describes to target.
Result<std::vector<uint8_t>> computePatch(vuduz::Signature& sig, vuduz::Bytes target,
                                          const Digest& targetHash) {
  vuduz::VectorWriter out;
  vuduz::PatchWriter pw = vuduz::NewPatchWriter(out);
  // The header, naming the source and target by hash, has to precede the diff output, and Finish
  // has to run before the buffer is moved out.
  if (Error err = pw.WriteHeader({sig.WholeHash, targetHash})) return fail(err);
  vuduz::BytesReader r(target);
  auto diffed = vuduz::Diff(pw, &sig, r, {.threads = platform::usableThreads(), .targetHash = &targetHash});
  if (!diffed) return fail(errorf("diff: %w", diffed.error()));
  if (Error err = pw.Finish()) return fail(err);
  return std::move(out.out);
}

// The mode 0644 applies to a new file; writeWhole keeps the permission bits of a regular file that
// is already there.
Error savePatchLocally(const std::string& path, const std::vector<uint8_t>& patch) {
  // As a whole, so that a failed run never leaves half a patch under the
  // name (a reader could take it for the real one).
  if (Error err = fileio::writeWhole(path, patch, 0644)) return errorf("write %s: %w", path, err);
  printOut(sprintf("saved patch locally → %s\n", path));
  return {};
}

}  // namespace

Result<std::string> uploadSignature(const std::string& buildID, std::span<const uint8_t> sig) {
  KIV_ASSIGN(creds cr, loadCreds());
  Json presignBody = {{"content_type", kOctetStream}, {"size_bytes", int64_t(sig.size())}};
  KIV_ASSIGN(presigned p, presignUpload(buildPath(buildID, "signature/upload-url"), presignBody,
                                        cr.AccessToken, "presign sig upload: %w"));
  KIV_TRY(putBytes(p, sig, sprintf("uploading sig (%d bytes) → MEGA S4…\n", sig.size()),
                   {"PUT sig to S3: %w", "PUT sig failed: HTTP %d %s"}));
  Json registerBody = {{"s3_key", p.s3Key}};
  if (Error err = api("POST", buildPath(buildID, "signature"), &registerBody, nullptr,
                      cr.AccessToken)) {
    return fail(errorf("register sig: %w", err));
  }
  printOut(sprintf("registered sig on build %s\n  s3_key=%s\n", buildID, shownText(p.s3Key)));
  return p.s3Key;
}

Result<std::vector<uint8_t>> fetchSignature(const std::string& buildID, const std::string& token) {
  KIV_ASSIGN(net::URL url, endpointURL(buildPath(buildID, "signature/download")));
  net::Request req;
  req.method = "GET";
  req.url = url.str();
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("User-Agent", userAgent);
  // The body is checked as it arrives: once its first bytes tell what
  // ReadSignature will take (the whole signature its header declares, or
  // just the bytes that show it is none), the rest is not downloaded.
  std::vector<uint8_t> body;
  // Stays empty until the bytes received so far settle the length.
  std::optional<uint64_t> want;
  req.sink = [&](std::string_view chunk) -> Error {
    size_t take = chunk.size();
    // With want at 1000, 900 bytes held and a chunk of 300, only 100 are taken. The subtraction
    // can't wrap, because the sink ends the download once body reaches want. The chunk that
    // settles want is stored whole, so body may end up longer than want.
    if (want) take = size_t(std::min<uint64_t>(take, *want - body.size()));
    // Memory follows the bytes that arrive, not the length declared up front: capacity doubles,
    // capped at want. With want at 10000, capacity 4096, 4000 bytes held and 1000 to add, it
    // reserves 8192, and the next growth stops at 10000.
    if (want && body.size() + take > body.capacity()) {
      body.reserve(size_t(std::min<uint64_t>(*want, std::max(2 * body.capacity(), body.size() + take))));
    }
    body.insert(body.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(take));
    if (!want) want = vuduz::signatureLength(body);
    // An error is how the sink stops the transfer; the check after send turns this one back into
    // success.
    if (want && body.size() >= *want) return errHaveEnough;
    return {};
  };
  // Its own client: the token may follow a redirect only to the very host
  // and port it was meant for, not to storage on another host.
  auto client = net::newClient({.redirectAuth = net::RedirectAuth::sameHostAndPort,
                                .maxRedirects = maxSignatureRedirects,
                                .maxBodyBytes = maxAnswerBytes});
  auto resp = client->send(req);
  // A download cut short by errHaveEnough leaves resp without a value, which is why the status
  // check below tests resp first.
  if (!resp && !is(resp.error(), errHaveEnough)) return fail(resp.error());
  if (resp && resp->status >= 300) return fail(errorf("HTTP %d: %s", resp->status, shownText(resp->body)));
  return body;
}

Error patchAPIMode(const std::string& fromBuild, const std::string& toBuild,
                   const std::string& targetFile, const std::string& outPath) {
  KIV_ASSIGN(creds cr, loadCreds());
  printOut(sprintf("fetching source sig for build %s…\n", fromBuild));
  auto sigBytes = fetchSignature(fromBuild, cr.AccessToken);
  if (!sigBytes) return errorf("fetch source sig: %w", sigBytes.error());
  vuduz::BytesReader sigReader(*sigBytes);
  auto sig = vuduz::ReadSignature(sigReader);
  if (!sig) return errorf("parse source sig: %w", sig.error());
  sigBytes->clear();
  sigBytes->shrink_to_fit();

  auto target = platform::readFile(targetFile);
  if (!target) return errorf("read target %s: %w", targetFile, target.error());
  Digest targetHash = sha256(target->data(), target->size());

  vuduz::Bytes targetBytes(reinterpret_cast<const uint8_t*>(target->data()), target->size());
  KIV_ASSIGN(std::vector<uint8_t> patch, computePatch(*sig, targetBytes, targetHash));
  // An empty target has no meaningful ratio; it shows as 0.0%.
  double ratio = target->empty() ? 0.0 : 100.0 * double(patch.size()) / double(target->size());
  printOut(sprintf("computed patch: %d bytes (%.1f%% of target)\n", patch.size(), ratio));
  target->clear();
  target->shrink_to_fit();

  if (!outPath.empty()) KIV_TRY(savePatchLocally(outPath, patch));

  Json presignBody = {{"content_type", kOctetStream},
                      {"from_build_id", fromBuild},
                      {"size_bytes", int64_t(patch.size())},
                      {"to_build_id", toBuild}};
  KIV_ASSIGN(presigned p, presignUpload("/v1/patches/upload-url", presignBody, cr.AccessToken,
                                        "presign patch upload: %w"));
  KIV_TRY(putBytes(p, patch, sprintf("uploading patch (%d bytes) → MEGA S4…\n", patch.size()),
                   {"PUT patch to S3: %w", "PUT patch failed: HTTP %d %s"}));

  Json registerBody = {{"from_build_id", fromBuild},
                       {"s3_key", p.s3Key},
                       {"size_bytes", int64_t(patch.size())},
                       {"to_build_id", toBuild}};
  Json registered;
  std::string patchID;
  Error err = api("POST", "/v1/patches", &registerBody, &registered, cr.AccessToken);
  if (!err) err = readString(registered, "id", patchID);
  if (err) return errorf("register patch: %w", err);
  printOut(sprintf("registered patch %s\n  from=%s\n  to=%s\n  s3_key=%s\n", shownText(patchID), fromBuild,
                   toBuild, shownText(p.s3Key)));

  KIV_ASSIGN(std::string origin, apiOrigin());
  printOut(sprintf("download patch:\n  curl -L %s/v1/patches/%s/%s/download\n", origin, fromBuild,
                   toBuild));
  if (inJSONMode()) {
    OrderedJson result;
    result["patch_id"] = patchID;
    result["from_build_id"] = fromBuild;
    result["to_build_id"] = toBuild;
    result["size_bytes"] = patch.size();
    result["s3_key"] = p.s3Key;
    if (!outPath.empty()) result["patch_file"] = outPath;
    result["download_url"] = origin + "/v1/patches/" + fromBuild + "/" + toBuild + "/download";
    printJSON(encodeIndent(result));
  }
  return {};
}

}  // namespace kiv
