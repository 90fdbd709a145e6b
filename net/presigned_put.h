// The PUT of one object to a presigned storage URL, shared by everything
// that stores objects (builds, signatures, patches, cloud saves): the URL
// exactly as the platform handed it out, the content type that was locked
// into it, an exact Content-Length, and no header of this program's own
// (no Authorization, no User-Agent). A progress line shows on standard
// error while a long body goes out, when standard error is a terminal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace kiv {

// How a failed PUT reads: the wrapping of a transport failure (with %w) and
// the refusal (with the status as %d and the storage's body as %s).
struct putWording {
  std::string_view transport;  // e.g. "PUT to S3: %w"
  std::string_view refused;    // e.g. "PUT to S3 failed: HTTP %d %s"
};

// A request body over bytes held in memory (they must outlive it), sent
// without a copy; it can start over for a redirect that keeps the body.
class bytesBody final : public net::BodyReader {
 public:
  explicit bytesBody(std::span<const uint8_t> data) : data_(data) {}
  explicit bytesBody(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}
  Result<size_t> read(char* buf, size_t n) override;
  bool rewind() override {
    off_ = 0;
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  size_t off_ = 0;
};

// Builds the request: a failure (a URL that does not parse) is returned as
// it is, naming the URL without its query, which holds the signature. The
// caller sets the body (bytes, or a reader and its length).
Result<net::Request> presignedPut(std::string_view uploadURL, std::string_view contentType);

// Sends req with client. Success is a status below 300, whose body is not
// kept; a refusal's whole body is read into the message.
Error sendPut(net::Client& client, net::Request& req, const putWording& wording);

}  // namespace kiv
