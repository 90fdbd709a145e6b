// The WinHTTP transport. One session per client: WinHTTP keeps its pool of
// kept-alive connections in the session, so requests of one client reuse
// connections. Redirects, cookies and automatic proxy discovery are off;
// http.cc follows redirects itself and proxies come from the same
// environment variables that the Linux build's libcurl reads.
#include <windows.h>
#include <winhttp.h>

#include <cctype>
#include <map>
#include <memory>
#include <vector>

#include "base/format.h"
#include "net/transport.h"
#include "net/url.h"
#include "platform/env.h"

namespace kiv::net {
namespace {

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// WinHTTP's own message for its error codes (12001-12192) lives in
// winhttp.dll; other codes are the system's. Lower case, no full stop.
std::string winhttpMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE mod = GetModuleHandleW(L"winhttp.dll");
  DWORD n = 0;
  if (mod && code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    n = FormatMessageW(flags | FORMAT_MESSAGE_FROM_HMODULE, mod, code, 0,
                       reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  if (n == 0) {
    n = FormatMessageW(flags | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
                       reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string msg = n ? narrow(std::wstring_view(buf, n)) : "";
  if (buf) LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.' ||
                          msg.back() == ' ')) {
    msg.pop_back();
  }
  if (msg.empty()) {
    // Wine's winhttp.dll has no message table: the texts Windows gives for
    // the errors a user meets.
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name or address could not be resolved";
      case ERROR_WINHTTP_CANNOT_CONNECT: return "a connection with the server could not be established";
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return "the connection with the server was terminated abnormally";
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "the server returned an invalid or unrecognized response";
      case ERROR_WINHTTP_SECURE_FAILURE: return "a security error occurred";
      default: return sprintf("winhttp error %d", int(code));
    }
  }
  if (std::isupper(static_cast<unsigned char>(msg[0])) &&
      !(msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[1])))) {
    msg[0] = char(std::tolower(static_cast<unsigned char>(msg[0])));
  }
  return msg;
}

Error lastError() { return makeError<transportError>(winhttpMessage(GetLastError())); }

// The last error of a call that waits on the network. WinHTTP's time-outs
// (set on the session) say only "timed out": while connecting that is the
// connect time-out, later a stretch with no data.
Error waitError(bool connecting) {
  DWORD code = GetLastError();
  // Wine passes the socket's own WSAETIMEDOUT (10060) on where Windows
  // says ERROR_WINHTTP_TIMEOUT.
  constexpr DWORD socketTimedOut = 10060;
  if (code == ERROR_WINHTTP_TIMEOUT || code == socketTimedOut) {
    return connecting ? connectTimeoutError(stallSeconds()) : stalledError(stallSeconds());
  }
  return newError(winhttpMessage(code));
}

class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h_) WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

// ---- proxies from the environment ------------------------------------------

std::optional<std::string> firstSet(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = platform::getEnv(n);
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

// no_proxy: "*", or a comma-separated list of host names (a leading dot
// optional), each matching itself and its subdomains, and of IP literals,
// matching exactly. Ports are not compared.
bool bypassed(const std::string& host, const std::string& list) {
  std::string h = asciiLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  for (size_t start = 0; start <= list.size();) {
    size_t end = std::min(list.find(',', start), list.size());
    std::string entry = asciiLower(trimASCIISpace(std::string_view(list).substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (h == entry) return true;
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

struct Proxy {
  std::string hostPort;  // "host:port" as WinHTTP takes it
  std::string user, password;
};

// The proxy for a request to u, as the Linux build's libcurl chooses it:
// http_proxy for http, https_proxy for https, then all_proxy; none when
// no_proxy names the host. A proxy without a port uses 1080, libcurl's
// default.
//
// Windows environment names ignore case, so http_proxy and HTTP_PROXY are
// one variable here. A CGI program (REQUEST_METHOD is set) finds a
// request's "Proxy:" header in it, which the Linux build never follows
// (see ClientOptions); so inside CGI that variable is not used at all.
Result<std::optional<Proxy>> proxyFor(const URL& u, const ClientOptions&) {
  std::optional<std::string> setting;
  if (u.scheme == "http") {
    if (!platform::lookupEnv("REQUEST_METHOD")) setting = firstSet({"http_proxy"});
  } else {
    setting = firstSet({"https_proxy", "HTTPS_PROXY"});
  }
  if (!setting) setting = firstSet({"all_proxy", "ALL_PROXY"});
  if (!setting) return std::optional<Proxy>();
  if (auto list = firstSet({"no_proxy", "NO_PROXY"}); list && bypassed(u.hostname(), *list)) {
    return std::optional<Proxy>();
  }
  std::string text = *setting;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  Result<URL> pu = parseURL(text);
  if (!pu) return fail(errorf("proxy %q: %w", *setting, pu.error()));
  if (pu->scheme != "http") {
    return fail(errorf("proxy %q: unsupported proxy scheme %q", *setting, pu->scheme));
  }
  Proxy p;
  p.hostPort = pu->host;
  if (pu->port().empty()) p.hostPort += ":1080";
  if (pu->hasUserinfo) {
    size_t colon = pu->userinfo.find(':');
    p.user = pu->userinfo.substr(0, colon);
    if (colon != std::string::npos) p.password = pu->userinfo.substr(colon + 1);
  }
  return std::optional<Proxy>(p);
}

// ---- the transport ------------------------------------------------------------

Headers parseHeaders(std::string_view raw) {
  Headers h;
  bool first = true;
  while (!raw.empty()) {
    size_t eol = raw.find('\n');
    std::string_view line = raw.substr(0, eol);
    raw.remove_prefix(eol == std::string_view::npos ? raw.size() : eol + 1);
    if (first) {  // the status line
      first = false;
      continue;
    }
    line = trimASCIISpace(line);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    h.add(trimASCIISpace(line.substr(0, colon)), trimASCIISpace(line.substr(colon + 1)));
  }
  return h;
}

class WinHttpTransport final : public Transport {
 public:
  explicit WinHttpTransport(const ClientOptions& options) : options_(options) {}

  HopResult roundTrip(const Hop& hop) override;

 private:
  Error send(const Hop& hop, HINTERNET req, HopResult& result);
  Result<HINTERNET> session(const std::string& proxy);

  ClientOptions options_;
  // One session per proxy ("" for none), made when first needed: the proxy
  // is a property of the session, and a session keeps its connections.
  std::map<std::string, std::unique_ptr<InternetHandle>> sessions_;
};

Result<HINTERNET> WinHttpTransport::session(const std::string& proxy) {
  auto it = sessions_.find(proxy);
  if (it != sessions_.end()) return it->second->get();
  std::wstring name = wide(proxy);
  HINTERNET s = proxy.empty()
      ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0)
      : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                    WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s) return fail(errorf("cannot start an HTTP session: %s", winhttpMessage(GetLastError())));
  // No overall time-out, but each wait is bounded: connecting, and each
  // send or receive, which WinHTTP times one call at a time, so that a
  // transfer fails only after a stretch without a byte moved. Resolving
  // keeps WinHTTP's default (the system resolver's own limits): with a
  // resolve time-out, Wine's WinHTTP resolves on a pool thread that may
  // still be there at exit, and its diagnostics then reach our stderr.
  int wait = stallSeconds() * 1000;
  WinHttpSetTimeouts(s, 0, wait, wait, wait);
  // The wait for a response's head is an option of its own (Wine leaves it
  // without limit otherwise).
  DWORD headWait = DWORD(wait);
  WinHttpSetOption(s, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWait, sizeof headWait);
  sessions_[proxy] = std::make_unique<InternetHandle>(s);
  return s;
}

Error WinHttpTransport::send(const Hop& hop, HINTERNET req, HopResult& result) {
  std::wstring lines;
  for (const auto& [name, value] : hop.headers.fields()) {
    // An empty value asks for a header not to be sent; WinHTTP adds no
    // Accept or Expect of its own anyway.
    if (value.empty()) continue;
    lines += wide(name) + L": " + wide(value) + L"\r\n";
  }
  bool hasBody = hop.body || hop.reader;
  int64_t length = hasBody ? hop.length : 0;
  // Lengths beyond 32 bits go in the header; WinHTTP's own count is a DWORD.
  DWORD total = DWORD(length);
  if (length >= int64_t(WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH)) {
    lines += L"Content-Length: " + std::to_wstring(length) + L"\r\n";
    total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
  }
  if (!WinHttpSendRequest(req, lines.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : lines.c_str(),
                          DWORD(-1L), WINHTTP_NO_REQUEST_DATA, 0, total, 0)) {
    return waitError(true);
  }
  if (hasBody) {
    std::vector<char> buf(hop.reader ? 256 * 1024 : 0);
    int64_t sent = 0;
    while (sent < length) {
      const char* data;
      size_t n;
      if (hop.body) {
        data = hop.body->data() + sent;
        n = size_t(std::min<int64_t>(length - sent, 1 << 20));
      } else {
        auto r = hop.reader->read(buf.data(), size_t(std::min<int64_t>(length - sent, int64_t(buf.size()))));
        if (!r) return r.error();
        if (*r == 0) return errorf("body ended after %d of %d bytes", sent, length);
        data = buf.data();
        n = *r;
      }
      DWORD written = 0;
      if (!WinHttpWriteData(req, data, DWORD(n), &written)) return waitError(false);
      sent += int64_t(n);
      if (hop.onUploadProgress && length > 0) hop.onUploadProgress(sent, length);
    }
  }
  if (!WinHttpReceiveResponse(req, nullptr)) return waitError(false);

  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return lastError();
  }
  size = 0;
  WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (size && !WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                   raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return lastError();
  }
  raw.resize(size / sizeof(wchar_t));
  result.gotHead = true;
  result.status = int(status);
  result.headers = parseHeaders(narrow(raw));
  // A refused head ends here: closing the request drops the body unread.
  KIV_TRY(hop.onHead(result.status, result.headers));

  if (hop.method == "HEAD" || status == 204 || status == 304) return {};
  // WinHTTP reports a connection that ends before the announced length as
  // the end of the body; the count below tells the two apart.
  int64_t announced = -1;
  if (auto cl = result.headers.get("Content-Length"); cl && !result.headers.has("Transfer-Encoding")) {
    try {
      announced = std::stoll(*cl);
    } catch (...) {
      announced = -1;
    }
  }
  std::vector<char> buf(256 * 1024);
  int64_t received = 0;
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(req, buf.data(), DWORD(buf.size()), &got)) return waitError(false);
    if (got == 0) break;
    received += got;
    KIV_TRY(hop.onData(std::string_view(buf.data(), got)));
  }
  if (announced >= 0 && received < announced) {
    return makeError<transportError>(sprintf("transfer closed with %d bytes remaining to read", announced - received));
  }
  return {};
}

HopResult WinHttpTransport::roundTrip(const Hop& hop) {
  HopResult result;
  Result<URL> u = parseURL(hop.url);
  if (!u) {
    result.error = u.error();
    return result;
  }
  Result<std::optional<Proxy>> proxy = proxyFor(*u, options_);
  if (!proxy) {
    result.error = proxy.error();
    return result;
  }
  Result<HINTERNET> session = this->session(*proxy ? (*proxy)->hostPort : "");
  if (!session) {
    result.error = session.error();
    return result;
  }
  bool secure = u->scheme == "https";
  INTERNET_PORT port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (!u->port().empty()) port = INTERNET_PORT(std::stoi(u->port()));
  InternetHandle connection(WinHttpConnect(*session, wide(u->hostname()).c_str(), port, 0));
  if (!connection) {
    result.error = lastError();
    return result;
  }
  // The path and query go out exactly as written: a presigned URL's
  // signature covers their escaped form.
  std::string target = u->path.empty() ? "/" : u->path;
  if (!u->query.empty() || u->forceQuery) target += "?" + u->query;
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                (secure ? WINHTTP_FLAG_SECURE : 0);
  InternetHandle req(WinHttpOpenRequest(connection.get(), wide(hop.method).c_str(),
                                        wide(target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!req) {
    result.error = lastError();
    return result;
  }
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

  if (*proxy) {
    if (!(*proxy)->user.empty()) {
      std::wstring user = wide((*proxy)->user), pass = wide((*proxy)->password);
      WinHttpSetOption(req.get(), WINHTTP_OPTION_PROXY_USERNAME, user.data(), DWORD(user.size()));
      WinHttpSetOption(req.get(), WINHTTP_OPTION_PROXY_PASSWORD, pass.data(), DWORD(pass.size()));
    }
  }
  result.error = send(hop, req.get(), result);
  return result;
}

}  // namespace

std::unique_ptr<Transport> newTransport(const ClientOptions& options) {
  return std::make_unique<WinHttpTransport>(options);
}

}  // namespace kiv::net
