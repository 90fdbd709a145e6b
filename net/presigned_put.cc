#include "net/presigned_put.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "net/progress.h"
#include "net/url.h"

namespace kiv {

Result<size_t> bytesBody::read(char* buf, size_t n) {
  n = std::min(n, data_.size() - off_);
  std::memcpy(buf, data_.data() + off_, n);
  off_ += n;
  return n;
}

Result<net::Request> presignedPut(std::string_view uploadURL, std::string_view contentType) {
  if (auto u = net::parseURL(uploadURL); !u) {
    // The query holds the URL's signature, and the parser's message quotes
    // the URL: name the part before it instead, with that part's own fault
    // when it has one.
    std::string_view shown = uploadURL.substr(0, uploadURL.find_first_of("?#"));
    if (auto s = net::parseURL(shown); !s) return fail(s.error());
    return fail(errorf("parse %q: invalid query in presigned URL", std::string(shown) + "?…"));
  }
  net::Request req;
  req.method = "PUT";
  req.url = std::string(uploadURL);
  req.headers.set("Content-Type", contentType);
  return req;
}

Error sendPut(net::Client& client, net::Request& req, const putWording& wording) {
  progressLine progress = stderrProgress(req.readerLength);
  req.onUploadProgress = [&progress](int64_t sent, int64_t) { progress.update(sent); };
  // Only a refusal's body matters; a success's is dropped as it arrives,
  // and a success whose body breaks off is still a success: the status
  // says the object is stored.
  req.sink = [](std::string_view) { return Error(); };
  req.keepPartialBody = true;
  auto resp = client.send(req);
  progress.finish();
  req.onUploadProgress = nullptr;
  if (!resp) return errorf(wording.transport, resp.error());
  if (resp->status >= 300) {
    return makeError<net::statusError>(resp->status,
                                       errorf(wording.refused, resp->status, shownText(resp->body)).message());
  }
  return {};
}

}  // namespace kiv
