// The presign step of publishing's uploads (builds, signatures, patches);
// the PUT itself is net/presigned_put.h's.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "net/presigned_put.h"

namespace kiv {

// A presigned upload as the platform hands it out.
struct presigned {
  std::string uploadURL;  // "upload_url", used exactly as received
  std::string s3Key;      // "s3_key", registered after the PUT
};

// POSTs body to the API path that presigns an upload and reads the answer.
// Errors: the API's, wrapped with wrapFormat (which holds one %w).
Result<presigned> presignUpload(std::string_view path, const Json& body, const std::string& token,
                                std::string_view wrapFormat);

}  // namespace kiv
