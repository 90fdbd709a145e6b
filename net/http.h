// The HTTP client: one interface, one backend per OS (libcurl on Linux).
//
// A Client sends one request at a time and follows redirects itself, at
// most maxRedirects of them ("stopped after 10 redirects" past that):
//  - 301, 302 and 303 turn anything but GET and HEAD into a GET without a
//    body (and without its Content-Type and Content-Length);
//  - 307 and 308 keep the method and the body; a streamed body is sent
//    again only when its reader can rewind, else the redirect response is
//    the answer;
//  - the "Authorization" header follows a redirect only when the client's
//    rule allows the new host; once dropped it stays dropped for the rest of
//    the chain, even if a later redirect returns to the first host.
// Proxies come from the environment: http_proxy (and HTTP_PROXY, see
// ClientOptions), https_proxy / HTTPS_PROXY, all_proxy / ALL_PROXY and
// no_proxy / NO_PROXY. There is no overall time-out, but a request that
// cannot connect, or moves no byte, for KIV_HTTP_STALL_SECONDS (60) fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kiv::net {

// Header fields in order; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value of name, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body streamed from elsewhere (an open file), pulled as the
// connection can take it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf; 0 only at the end. Reading fewer bytes in
  // total than the request's length announced is an error.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Starts over from the first byte, for a 307/308 redirect; false when the
  // reader cannot (the redirect is then not followed).
  virtual bool rewind() { return false; }
};

// Where the body of a successful (status below 300) final response goes
// when it is too big to hold. Bodies of other responses are kept in
// Response::body (within maxBodyBytes) for the error message.
using BodySink = std::function<Error(std::string_view chunk)>;

// Called as a body is sent: bytes sent so far and the total.
using UploadProgress = std::function<void(int64_t sent, int64_t total)>;

// Called with the final response's status and headers (after redirects),
// before any of its body is read. An error ends the request there, without
// reading the body, and send() returns that error as it is.
using HeadCheck = std::function<Error(int status, const Headers& headers)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body: bytes, or a reader with an exact length. Without either the
  // request has no body.
  std::optional<std::string> body;
  BodyReader* reader = nullptr;
  int64_t readerLength = 0;
  UploadProgress onUploadProgress;

  // See HeadCheck.
  HeadCheck onHead;
  // The final response's body goes to sink when given (for status below
  // 300); else it is collected into Response::body.
  BodySink sink;
  // A collected body longer than this fails the request with "METHOD URL:
  // response body over %d bytes"; negative means the client's limit
  // (ClientOptions::maxBodyBytes).
  int64_t maxBodyBytes = -1;
  // With cutBody, a collected body longer than maxBodyBytes is not an error:
  // the transfer stops there and Response::body holds its first
  // maxBodyBytes bytes (enough of a refusal's body for a message).
  bool cutBody = false;
  // When the connection breaks while the final response's body arrives,
  // return the response with what was read and the failure in
  // Response::bodyError, instead of failing the request.
  bool keepPartialBody = false;
};

// A request that got no answer from the server: the connection could not
// be made, broke, or stalled. Its message is the transport's own.
// Recognised by type (a caller may go on without the server).
struct transportError : ErrorInfo {
  std::string text;
  explicit transportError(std::string text_) : text(std::move(text_)) {}
  std::string message() const override { return text; }
};

// An answer refused with an HTTP status (300 and above) where the caller
// has no more specific error for it. Its message is the caller's.
// Recognised by type (a caller may go on without the server on a 5xx).
struct statusError : ErrorInfo {
  int status;
  std::string text;
  statusError(int status_, std::string text_) : status(status_), text(std::move(text_)) {}
  std::string message() const override { return text; }
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;   // the collected body (empty when it went to a sink)
  std::string url;    // the URL of the final request, after redirects
  Error bodyError;    // see Request::keepPartialBody
};

// Who may receive the "Authorization" header after a redirect.
enum class RedirectAuth {
  // The first request's host name, or a subdomain of it, with the same
  // scheme and port (the API client).
  sameHostOrSubdomain,
  // Exactly the first request's host and port, as written (downloads).
  sameHostAndPort,
};

struct ClientOptions {
  RedirectAuth redirectAuth = RedirectAuth::sameHostOrSubdomain;
  int maxRedirects = 10;
  // libcurl ignores an upper-case HTTP_PROXY on purpose (a CGI program gets
  // the client's "Proxy:" header under that name). This client honours it
  // when http_proxy is unset, except when REQUEST_METHOD is set, which
  // marks a CGI environment.
  bool upperHTTPProxy = true;
  // The limit of a collected body for requests that set none; negative
  // means no limit. A body given to a sink is not collected.
  int64_t maxBodyBytes = -1;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends req, following redirects. Transport failures (no connection, name
  // not found, TLS, redirect limit, a body reader's error) read
  // "METHOD URL: reason". A status of 300 or more is not an error here.
  virtual Result<Response> send(Request& req) = 0;
};

// The client of this OS's backend. Connections are reused between requests
// of one client.
std::unique_ptr<Client> newClient(ClientOptions options = {});

// Whether the "Authorization" header may go from the first request's URL
// to a redirect's URL, under rule.
bool authorizationMayFollow(RedirectAuth rule, std::string_view firstURL, std::string_view nextURL);

}  // namespace kiv::net
