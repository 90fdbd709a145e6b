// The libcurl transport. One easy handle per client: libcurl keeps its
// connection cache in the handle, so requests of one client reuse
// connections.
#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "net/transport.h"
#include "net/url.h"
#include "platform/env.h"

namespace kiv::net {
namespace {

struct Transfer {
  const Hop* hop = nullptr;
  HopResult* result = nullptr;
  // The body being sent.
  int64_t sent = 0;
  Error readErr;
  Error writeErr;
  // The head being received.
  int status = 0;
  Headers headers;
  Error headErr;  // the caller refused the head
  // The stall watch: from the moment the connection is made, the last time
  // a byte moved either way.
  std::chrono::seconds stall{60};
  bool connected = false;
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point lastMoved;
  bool stalled = false;

  void movedNow() { lastMoved = std::chrono::steady_clock::now(); }
};

size_t readBody(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t want = size * n;
  int64_t left = t->hop->length - t->sent;
  if (left <= 0) return 0;
  if (int64_t(want) > left) want = size_t(left);
  size_t got = 0;
  if (t->hop->body) {
    std::memcpy(buf, t->hop->body->data() + t->sent, want);
    got = want;
  } else {
    auto r = t->hop->reader->read(buf, want);
    if (!r) {
      t->readErr = r.error();
      return CURL_READFUNC_ABORT;
    }
    got = *r;
    if (got == 0) {
      t->readErr = errorf("body ended after %d of %d bytes", t->sent, t->hop->length);
      return CURL_READFUNC_ABORT;
    }
  }
  t->sent += int64_t(got);
  t->movedNow();
  return got;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  t->movedNow();
  std::string_view line(data, size * n);
  std::string_view body = trimASCIISpace(line);
  if (line.starts_with("HTTP/")) {
    // A status line: "HTTP/1.1 200 OK" or "HTTP/2 200".
    size_t sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    t->headers = Headers();
  } else if (body.empty()) {
    // The end of a head; 1xx heads ("100 Continue") come before the real one.
    if (t->status >= 200 && !t->result->gotHead) {
      t->result->gotHead = true;
      t->result->status = t->status;
      t->result->headers = t->headers;
      if (Error err = t->hop->onHead(t->status, t->headers)) {
        // Returning less than was given makes libcurl stop before the body.
        t->headErr = err;
        return 0;
      }
    }
  } else if (size_t colon = body.find(':'); colon != std::string_view::npos) {
    t->headers.add(trimASCIISpace(body.substr(0, colon)), trimASCIISpace(body.substr(colon + 1)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  t->movedNow();
  if (Error err = t->hop->onData(std::string_view(data, size * n))) {
    t->writeErr = err;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

// Called about once a second even while nothing moves, which is what lets
// it end a stalled transfer; connecting has its own time-out.
int onProgress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(p);
  if (t->hop->onUploadProgress && t->hop->length > 0) t->hop->onUploadProgress(ulnow, t->hop->length);
  if (!t->connected) return 0;
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->movedNow();
  } else if (std::chrono::steady_clock::now() - t->lastMoved >= t->stall) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// Called once the connection is there (a new one or one kept alive),
// right before the request goes out.
int onConnected(void* p, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(p);
  t->connected = true;
  t->movedNow();
  return CURL_PREREQFUNC_OK;
}

// curl's messages start with a capital; this program's don't.
std::string curlMessage(CURLcode rc, const char* buf) {
  std::string msg = buf[0] ? buf : curl_easy_strerror(rc);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '.')) msg.pop_back();
  if (!msg.empty() && std::isupper(static_cast<unsigned char>(msg[0])) &&
      !(msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[1])))) {
    msg[0] = char(std::tolower(static_cast<unsigned char>(msg[0])));
  }
  return msg;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const ClientOptions& options) : options_(options) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
  }
  ~CurlTransport() override {
    if (handle_) curl_easy_cleanup(handle_);
  }

  HopResult roundTrip(const Hop& hop) override;

 private:
  void setProxy(const Hop& hop);

  ClientOptions options_;
  CURL* handle_ = nullptr;
};

void CurlTransport::setProxy(const Hop& hop) {
  if (!options_.upperHTTPProxy) return;
  auto u = parseURL(hop.url);
  if (!u || u->scheme != "http") return;
  if (platform::lookupEnv("http_proxy") || platform::lookupEnv("REQUEST_METHOD")) return;
  std::string proxy = platform::getEnv("HTTP_PROXY");
  if (!proxy.empty()) curl_easy_setopt(handle_, CURLOPT_PROXY, proxy.c_str());
}

HopResult CurlTransport::roundTrip(const Hop& hop) {
  HopResult result;
  if (!handle_) {
    result.error = newError("cannot start an HTTP session");
    return result;
  }
  CURL* h = handle_;
  curl_easy_reset(h);  // keeps the connection cache
  Transfer t;
  t.hop = &hop;
  t.result = &result;
  const int stall = stallSeconds();
  t.stall = std::chrono::seconds(stall);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(stall));
  setProxy(hop);

  bool hasBody = hop.body || hop.reader;
  if (hop.method == "GET" && !hasBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    if (hop.method == "PUT") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(hop.length));
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.length));
      if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : hop.headers.fields()) {
    // "Name;" is how libcurl is told to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // libcurl's own defaults that this program does not want: an Accept
  // header, a form content type on POST, and "Expect: 100-continue", which
  // costs a round trip on every upload.
  if (!hop.headers.has("Accept")) list = curl_slist_append(list, "Accept:");
  if (hasBody && !hop.headers.has("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  if (hasBody) list = curl_slist_append(list, "Expect:");
  // A POST, PUT or PATCH without a body still says so; some servers refuse
  // one without a length.
  if (!hasBody && (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH")) {
    list = curl_slist_append(list, "Content-Length: 0");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    if (t.readErr) {
      result.error = t.readErr;
    } else if (t.headErr) {
      result.error = t.headErr;
    } else if (t.writeErr) {
      result.error = t.writeErr;
    } else if (t.stalled) {
      result.error = stalledError(stall);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      // The only time limit set is the one on connecting.
      result.error = connectTimeoutError(stall);
    } else {
      result.error = makeError<transportError>(curlMessage(rc, errbuf));
    }
    return result;
  }
  if (!result.gotHead) {
    // A response without a body ends without the callback's blank line on
    // some paths; take the status curl recorded.
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    result.gotHead = true;
    result.status = int(code);
    result.headers = t.headers;
    result.error = hop.onHead(result.status, result.headers);
  }
  return result;
}

}  // namespace

std::unique_ptr<Transport> newTransport(const ClientOptions& options) {
  return std::make_unique<CurlTransport>(options);
}

}  // namespace kiv::net
