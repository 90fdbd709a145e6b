/*
 * Asks the API for a presigned upload and picks the address and storage key out of the answer; the
 * first failure skips the remaining steps and is wrapped in the caller's format.
 */
#include "publish/storage_put.h"

#include "base/format.h"
#include "cmd/kiv/api.h"

namespace kiv {

Result<presigned> presignUpload(std::string_view path, const Json& body, const std::string& token,
                                std::string_view wrapFormat) {
  Json out;
  presigned p;
  Error err = api("POST", path, &body, &out, token);
  if (!err) err = readString(out, "upload_url", p.uploadURL);
  if (!err) err = readString(out, "s3_key", p.s3Key);
  if (err) return fail(errorf(wrapFormat, err));
  return p;
}

}  // namespace kiv
