#include "net/http.h"

#include <charconv>

#include "base/format.h"
#include "net/transport.h"
#include "net/url.h"
#include "platform/env.h"

namespace kiv::net {
namespace {

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  // An IPv6 literal has no subdomains.
  if (sub.find_first_of(":%") != std::string::npos) return false;
  // The size test keeps the index from wrapping. The dot test stops lookalikes: "badexample.com"
  // ends with "example.com" but has a 'd' before it.
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

// The URL as error messages show it: without the query, which may carry a
// presigned URL's signature, and without a password in the user part.
std::string shownURL(const URL& u) {
  URL s = u;
  s.query.clear();
  s.forceQuery = false;
  s.fragment.clear();
  if (s.hasUserinfo) {
    size_t colon = s.userinfo.find(':');
    if (colon != std::string::npos) s.userinfo = s.userinfo.substr(0, colon) + ":xxxxx";
  }
  return s.str();
}

// The port a URL reaches: the one written, else its scheme's default.
std::string effectivePort(const URL& u) {
  std::string port = u.port();
  if (!port.empty()) return port;
  return u.scheme == "https" ? "443" : "80";
}

bool followable(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error checkTarget(const URL& u) {
  if (u.scheme != "http" && u.scheme != "https") {
    return errorf("unsupported protocol scheme %q", u.scheme);
  }
  if (u.host.empty()) return newError("no Host in request URL");
  return {};
}

class RedirectingClient final : public Client {
 public:
  explicit RedirectingClient(ClientOptions options)
      : options_(options), transport_(newTransport(options)) {}

  Result<Response> send(Request& req) override;

 private:
  ClientOptions options_;
  std::unique_ptr<Transport> transport_;
};

Result<Response> RedirectingClient::send(Request& req) {
  auto parsed = parseURL(req.url);
  if (!parsed) return fail(errorf("%s %s: %w", req.method, redactedURLText(req.url), parsed.error()));
  URL current = *parsed;
  const std::string firstURL = req.url;
  // current is captured by reference, so a failure names the hop reached so far, still with the
  // caller's original method.
  auto failf = [&](const Error& e) { return fail(errorf("%s %s: %w", req.method, shownURL(current), e)); };
  if (Error e = checkTarget(current)) return failf(e);
  // A line break in a header would end it and start another one of the
  // sender's choosing; libcurl sends what it is given.
  for (const auto& [name, value] : req.headers.fields()) {
    // The explicit length 3 puts the NUL into the set; a plain C string would end before it.
    if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return failf(errorf("header %q holds a line break", name));
    }
  }

  const int64_t limit = req.maxBodyBytes >= 0 ? req.maxBodyBytes : options_.maxBodyBytes;
  Hop hop;
  hop.method = req.method;
  hop.url = req.url;  // exactly as given
  hop.headers = req.headers;
  hop.body = req.body ? &*req.body : nullptr;
  hop.reader = req.body ? nullptr : req.reader;
  hop.length = req.body ? int64_t(req.body->size()) : (req.reader ? req.readerLength : 0);
  hop.onUploadProgress = req.onUploadProgress;

  for (int redirects = 0;; redirects++) {
    Response res;
    bool follow = false;
    bool cut = false;  // the body was cut at maxBodyBytes on purpose
    Error ownErr;    // an error of the head check or the sink
    Error limitErr;  // the collected body grew past the limit
    // Both callbacks refer to this pass's locals, so they are assigned anew each time. A 3xx
    // without Location counts as a final answer.
    hop.onHead = [&](int status, const Headers& h) -> Error {
      res.status = status;
      res.headers = h;
      follow = followable(status) && h.has("Location");
      if (!follow && req.onHead) ownErr = req.onHead(status, h);
      return ownErr;
    };
    hop.onData = [&](std::string_view chunk) -> Error {
      if (follow) return {};  // a redirect's own body is not wanted
      if (res.status < 300 && req.sink) {
        ownErr = req.sink(chunk);
        return ownErr;
      }
      // Tested before appending, so the body never outgrows the limit and the subtraction below
      // cannot wrap: with limit 40 and a first chunk of 100 bytes, 40 - 0 bytes are kept.
      if (limit >= 0 && int64_t(res.body.size() + chunk.size()) > limit) {
        if (req.cutBody) {
          res.body.append(chunk.substr(0, size_t(limit) - res.body.size()));
          cut = true;
          return newError("body cut");  // stops the transfer; not reported
        }
        limitErr = errorf("response body over %d bytes", limit);
        return limitErr;
      }
      res.body.append(chunk);
      return {};
    };
    HopResult hr = transport_->roundTrip(hop);
    // The callbacks' own errors go first, ahead of whatever the transport reports for the transfer
    // they stopped.
    if (ownErr) return fail(ownErr);
    if (limitErr) return failf(limitErr);
    if (cut) hr.error = {};
    // Once a redirect's head has arrived, an error in its body does not matter: status and
    // Location are enough to go on.
    if (hr.error && !hr.gotHead) return failf(hr.error);
    res.url = current.str();
    if (!follow) {
      if (hr.error) {
        if (!req.keepPartialBody) return failf(hr.error);
        res.bodyError = hr.error;
      }
      return res;
    }

    // Counts redirects already followed: with a maximum of 10, passes 0 to 9 may go on and an
    // eleventh redirect fails here.
    if (redirects >= options_.maxRedirects) {
      return failf(errorf("stopped after %d redirects", options_.maxRedirects));
    }
    std::string location = *res.headers.get("Location");
    auto next = resolveReference(current, location);
    if (!next) {
      return failf(errorf("failed to parse Location header %q: %w", redactedURLText(location), next.error()));
    }
    if (Error e = checkTarget(*next)) return failf(e);

    int status = res.status;
    if (status == 307 || status == 308) {
      // The bytes in hop.body can be sent again as they are, but a reader has to start over. The
      // response returned here has an empty body, since onData dropped it.
      if (hop.reader && !hop.reader->rewind()) return res;  // cannot send the body again
    } else if (hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body = nullptr;
      hop.reader = nullptr;
      hop.length = 0;
      hop.onUploadProgress = nullptr;
      hop.headers.del("Content-Type");
      hop.headers.del("Content-Length");
    }
    std::string nextURL = next->str();
    // Compared with the first URL, not the previous hop, so a chain cannot widen the allowed hosts
    // step by step.
    if (hop.headers.has("Authorization") &&
        !authorizationMayFollow(options_.redirectAuth, firstURL, nextURL)) {
      hop.headers.del("Authorization");
    }
    // Moved on only after the checks above, so their errors name the URL that sent the redirect.
    current = *next;
    hop.url = nextURL;
  }
}

}  // namespace

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

bool authorizationMayFollow(RedirectAuth rule, std::string_view firstURL, std::string_view nextURL) {
  auto first = parseURL(firstURL);
  auto next = parseURL(nextURL);
  if (!first || !next) return false;
  if (rule == RedirectAuth::sameHostAndPort) return first->host == next->host;
  // Another port of the same host is another server, and another scheme
  // may carry the token in the clear: only the host name may differ, and
  // only by being a subdomain.
  if (first->scheme != next->scheme || effectivePort(*first) != effectivePort(*next)) return false;
  return isDomainOrSubdomain(asciiLower(next->hostname()), asciiLower(first->hostname()));
}

int stallSeconds() {
  std::string text = platform::getEnv("KIV_HTTP_STALL_SECONDS");
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return 60;
  return n;
}

namespace {
std::string secondsText(int seconds) { return sprintf("%d second%s", seconds, seconds == 1 ? "" : "s"); }
}  // namespace

Error connectTimeoutError(int seconds) { return errorf("no connection within %s", secondsText(seconds)); }

Error stalledError(int seconds) {
  return errorf("the connection stalled: no data moved for %s", secondsText(seconds));
}

std::unique_ptr<Client> newClient(ClientOptions options) {
  return std::make_unique<RedirectingClient>(options);
}

}  // namespace kiv::net
