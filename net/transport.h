// The part of the HTTP client that each OS backend provides: one request
// and its response, without following redirects. http.cc builds the
// redirect handling, the header rules and the body limits on top.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace kiv::net {

struct Hop {
  std::string method;
  std::string url;
  Headers headers;
  // The body: bytes or a reader of exactly length bytes (or neither).
  const std::string* body = nullptr;
  BodyReader* reader = nullptr;
  int64_t length = 0;
  UploadProgress onUploadProgress;
  // Called once with the final (non-1xx) status and headers, before any
  // body data. An error aborts the transfer before the body is read.
  std::function<Error(int status, const Headers& headers)> onHead;
  // Receives the body; an error aborts the transfer.
  std::function<Error(std::string_view chunk)> onData;
};

struct HopResult {
  bool gotHead = false;  // onHead ran
  int status = 0;
  Headers headers;
  Error error;  // the transfer failed (before or after the head)
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual HopResult roundTrip(const Hop& hop) = 0;
};

// How long a request may wait: for a connection to be made, and for any
// byte to move once it is (a server that stops sending, or never answers,
// would otherwise hold the caller and its locks forever). The seconds are
// KIV_HTTP_STALL_SECONDS when that is a whole number from 1 on, else 60.
int stallSeconds();
// What a backend reports for each: "no connection within N seconds",
// "the connection stalled: no data moved for N seconds".
Error connectTimeoutError(int seconds);
Error stalledError(int seconds);

// The backend's transport; options tell how proxies are found.
std::unique_ptr<Transport> newTransport(const ClientOptions& options);

}  // namespace kiv::net
