// The delta formats' exchange with the platform: attaching a signature to
// a build, downloading a build's signature, and publishing a patch between
// two builds. Signature and patch bytes travel through presigned storage
// URLs, never through the API itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kiv {

// The most redirects a signature download follows; past that it fails
// with "stopped after 10 redirects".
inline constexpr int maxSignatureRedirects = 10;

// Stores sig in object storage and attaches it to build buildID, printing
// the upload and the storage key; returns the key. Loads the credentials
// (their error is returned unwrapped). Errors: "presign sig upload: %w",
// "PUT sig to S3: %w", "PUT sig failed: HTTP %d %s", "register sig: %w".
Result<std::string> uploadSignature(const std::string& buildID, std::span<const uint8_t> sig);

// The signature attached to build buildID, downloaded with token from the
// API base's "/v1/builds/ID/signature/download" through a client of its
// own: "Authorization" goes only to the first request's host and port as
// written, and at most maxSignatureRedirects redirects are followed.
// Errors: the URL parser's and the transport's unwrapped; "HTTP %d: %s"
// for a status of 300 or more.
Result<std::vector<uint8_t>> fetchSignature(const std::string& buildID, const std::string& token);

// The API mode of `patch`: the patch from build fromBuild (known only by
// its signature on the platform) to the local file targetFile, which is
// the content of build toBuild; written to outPath too when that is not
// empty; uploaded and registered as the transition between the two
// builds. Prints its progress and the download hint on standard output
// (or, in JSON mode, those on standard error and the result as JSON).
Error patchAPIMode(const std::string& fromBuild, const std::string& toBuild,
                   const std::string& targetFile, const std::string& outPath);

}  // namespace kiv
