// The WinHTTP transport against a minimal HTTP/1.1 server on loopback that
// records every request byte for byte (the Linux tests use a library server
// that has no Windows build here).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "net/http.h"
#include "platform/env.h"

namespace kiv::net {
namespace {

// A server that answers each request with the next scripted response and
// keeps every request's head and body.
class RawServer {
 public:
  // One request as it came off the socket. A connection thread fills it in, and tests read copies
  // of it through seen().
  struct Seen {
    std::string head;  // request line and fields, up to the blank line
    std::string body;
    std::string header(std::string_view name) const {
      std::string lower = "\r\n" + std::string(name) + ":";
      for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      std::string h = head;
      for (auto& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
      size_t at = h.find(lower);
      if (at == std::string::npos) return "<none>";
      size_t start = at + lower.size();
      // This finds an end for the last field too, because connection() leaves that field's line
      // break in head.
      size_t end = head.find("\r\n", start);
      std::string v = head.substr(start, end - start);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
  };

  // The zeroed address asks for port 0, so the system picks a free port, which getsockname then
  // reads back. The socket listens before the thread starts: a client may connect as soon as the
  // constructor returns and waits in the backlog until it is accepted.
  RawServer() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    int len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // Connections the client keeps alive end here, not at its leisure.
    stop_ = true;
    // The accept thread goes first. It is the one that appends to conns_, so once it has ended the
    // loop below can walk the vector without a lock.
    thread_.join();
    for (auto& t : conns_) t.join();
    closesocket(listener_);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Queues one reply, sent unchanged, so a test can script a broken message. Replies go out in
  // this order, one per request, whichever connection the request arrives on.
  void respond(std::string raw) {
    std::lock_guard<std::mutex> l(mu_);
    script_.push_back(std::move(raw));
  }
  // Returns a copy, since connection threads may still append. A request is recorded before its
  // reply goes out, so a test that holds a response finds its request here.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // From now on a connection sends its reply (which may be empty or cut
  // short) and then nothing more, until the server stops: a stalled server.
  void stallAfterReply() { stall_ = true; }

 private:
  // Waits until s can be read or the server stops (a blocked accept or
  // recv is not reliably woken by closing the socket).
  bool readable(SOCKET s) {
    while (!stop_) {
      // select overwrites the set, so it is filled again on each turn. The time-out is in
      // microseconds: 20000 is 20 ms, about the longest a waiting thread takes to notice stop_.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s, &set);
      timeval tv{0, 20000};
      int n = select(0, &set, nullptr, nullptr, &tv);
      if (n < 0) return false;
      if (n > 0) return true;
    }
    return false;
  }

  // Each connection gets its own thread, so one that a client keeps open and idle does not hold up
  // the next client.
  void serve() {
    while (readable(listener_)) {
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      conns_.emplace_back([this, c] { connection(c); });
    }
  }

  // Answers requests on one connection until the client closes it, the server stops, the server
  // stalls or a reply is cut short. Bytes read beyond one request stay in buf and begin the next.
  void connection(SOCKET c) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!readable(c)) return (void)closesocket(c);
        int n = recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return (void)closesocket(c);
        buf.append(chunk, size_t(n));
      }
      Seen s;
      // end + 2 keeps the line break of the last field, which header() needs to find that value's
      // end; end + 4 also drops the blank line, so buf now starts with the body.
      s.head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      std::string cl = s.header("Content-Length");
      // The body is measured by Content-Length alone. A request without one counts as having no
      // body, and chunked bodies are not decoded.
      size_t want = cl == "<none>" ? 0 : std::stoull(cl);
      while (buf.size() < want) {
        if (!readable(c)) return (void)closesocket(c);
        int n = recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return (void)closesocket(c);
        buf.append(chunk, size_t(n));
      }
      s.body = buf.substr(0, want);
      buf.erase(0, want);
      // A request nobody scripted gets this reply, so it shows up in a test as status 500 instead
      // of a hang.
      std::string reply = "HTTP/1.1 500 Unscripted\r\nContent-Length: 0\r\n\r\n";
      {
        // Recording and taking the reply happen under one lock, so the order of seen_ matches the
        // order in which replies were handed out, even with several connections.
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(s);
        if (!script_.empty()) {
          reply = script_.front();
          script_.pop_front();
        }
      }
      send(c, reply.data(), int(reply.size()), 0);
      // The socket stays open while stalled. Closing it would show the client an ended connection
      // instead of silence.
      if (stall_) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return (void)closesocket(c);
      }
      // A reply shorter than it announces ends the connection.
      size_t headEnd = reply.find("\r\n\r\n");
      // "Content-Length: " is 16 characters long, hence at + 16. With 100 announced and
      // "0123456789" after the head, 10 < 100 and the connection closes; a complete reply leaves
      // it open for the next request. The test against headEnd ignores a match inside the body.
      size_t at = reply.find("Content-Length: ");
      if (headEnd != std::string::npos && at != std::string::npos && at < headEnd &&
          reply.size() - headEnd - 4 < std::stoull(reply.substr(at + 16))) {
        shutdown(c, SD_BOTH);
        closesocket(c);
        return;
      }
    }
  }

  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  // Both flags are atomic because the test's thread sets them while the server's threads read them
  // without mu_.
  std::atomic<bool> stop_{false};
  std::atomic<bool> stall_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
  // Guards script_ and seen_. conns_ needs no lock, see the destructor.
  std::mutex mu_;
  std::deque<std::string> script_;
  std::vector<Seen> seen_;
};

// Builds a complete 200 reply. extra holds whole field lines, each ending in its own line break,
// because Content-Length follows it directly.
std::string ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\n" + std::string(extra) + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Sets (or, with nullopt, unsets) a variable for the duration of a test.
class ScopedEnv {
 public:
  void set(const std::string& name, std::optional<std::string> v) {
    // Just the first set of a name saves the old value, so setting it twice still restores what
    // was there before the test.
    if (!saved_.count(name)) saved_[name] = platform::lookupEnv(name);
    apply(name, v);
  }
  ~ScopedEnv() {
    // The map is sorted, so upper-case names are restored before lower-case ones. On Windows both
    // spellings are one variable: SetUp clears http_proxy first and saves its real value there,
    // then saves HTTP_PROXY as unset. Restoring in this order unsets the variable and then puts
    // the real value back.
    for (auto& [k, v] : saved_) apply(k, v);
  }

 private:
  static void apply(const std::string& k, const std::optional<std::string>& v) {
    if (v) platform::setEnv(k, *v).ignore();
    else platform::unsetEnv(k).ignore();
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Clears the variables that proxyFor reads, so requests to the loopback servers go direct whatever
// the machine's settings. REQUEST_METHOD is among them because its presence makes http_proxy
// ignored. env_ puts them back when the fixture is destroyed.
class NoProxies : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
      env_.set(v, std::nullopt);
    }
  }
  ScopedEnv env_;
};

// A body handed out in pieces of at most 7 bytes.
class PieceReader : public BodyReader {
 public:
  explicit PieceReader(std::string data) : data_(std::move(data)) {}
  // Gives 0 once the data is used up, which the transport takes as the end of the body. "only
  // this" comes out as 7 bytes, then 2, then 0.
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, size_t(7), data_.size() - at_});
    std::memcpy(buf, data_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

using WinHTTP = NoProxies;

TEST_F(WinHTTP, StreamedPutGoesOutExactly) {
  RawServer server;
  server.respond(ok("stored", "ETag: \"e1\"\r\nX-Two: a\r\n"));
  std::string data(1000, '\0');
  // 7 and 256 share no factor, so the 1000 bytes run through every byte value, including NUL, CR
  // and LF; a text conversion on the way would show.
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7);
  PieceReader reader(data);
  Request req;
  req.method = "PUT";
  req.url = server.base() + "/bucket/my%20save.tgz?X-Sig=a%2Fb&x=1";
  req.headers.set("Content-Type", "application/gzip");
  // An empty value asks for the field to be left out; the check on the recorded request below
  // confirms it.
  req.headers.set("Expect", "");
  req.reader = &reader;
  req.readerLength = int64_t(data.size());
  int64_t lastProgress = 0;
  req.onUploadProgress = [&](int64_t sent, int64_t total) {
    EXPECT_EQ(total, 1000);
    lastProgress = sent;
  };
  auto res = newClient()->send(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "stored");
  EXPECT_EQ(res->headers.get("etag"), "\"e1\"");
  EXPECT_EQ(lastProgress, 1000);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The escaped path and query reach the server as written.
  EXPECT_EQ(seen[0].requestLine(), "PUT /bucket/my%20save.tgz?X-Sig=a%2Fb&x=1 HTTP/1.1");
  EXPECT_EQ(seen[0].header("Content-Length"), "1000");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/gzip");
  EXPECT_EQ(seen[0].header("Transfer-Encoding"), "<none>");
  EXPECT_EQ(seen[0].header("Expect"), "<none>");
  EXPECT_EQ(seen[0].header("User-Agent"), "<none>");
  EXPECT_EQ(seen[0].header("Accept"), "<none>");
  EXPECT_EQ(seen[0].body, data);
}

TEST_F(WinHTTP, ShortBodyReaderFailsTheRequest) {
  RawServer server;
  PieceReader reader("only this");
  Request req;
  req.method = "PUT";
  req.url = server.base() + "/x";
  req.reader = &reader;
  req.readerLength = 100;
  // The head announces 100 bytes before the reader is asked for the first one. The shortage shows
  // at the third read, after 7 + 2 = 9 bytes were sent.
  auto res = newClient()->send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "PUT " + server.base() + "/x: body ended after 9 of 100 bytes");
}

TEST_F(WinHTTP, RedirectsKeepTheTokenOnlyForTheSameHost) {
  RawServer first, other;
  // Another port of the same host is another server, and "localhost"
  // another host: neither gets the token, nor does the first server when
  // the chain comes back.
  first.respond("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(other.port()) +
                "/b\r\nContent-Length: 4\r\n\r\nmove");
  other.respond("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://localhost:" +
                std::to_string(first.port()) + "/c\r\nContent-Length: 0\r\n\r\n");
  // The second reply of the first server answers /c, the third hop, which reaches it under the
  // name "localhost".
  first.respond(ok("end"));
  Request req;
  req.url = first.base() + "/a";
  req.headers.set("Authorization", "Bearer t0k");
  req.headers.set("User-Agent", "kiv-cli/0.2.0");
  auto res = newClient()->send(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "end");
  EXPECT_EQ(res->url, "http://localhost:" + std::to_string(first.port()) + "/c");
  auto a = first.seen(), b = other.seen();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].header("Authorization"), "Bearer t0k");
  EXPECT_EQ(b[0].header("Authorization"), "<none>");
  EXPECT_EQ(a[1].header("Authorization"), "<none>");
  // An ordinary field survives both changes of host; the token above does not.
  EXPECT_EQ(a[1].header("User-Agent"), "kiv-cli/0.2.0");
}

TEST_F(WinHTTP, StalledServerEndsTheRequest) {
  // Shortens the wait to the 1 second that the expected message names. The cases stall at
  // different calls, the first waiting for the head and the second while reading the body, yet
  // both must give the same text.
  env_.set("KIV_HTTP_STALL_SECONDS", "1");
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"no answer", ""},
      {"body stops", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    server.respond(c.reply);
    server.stallAfterReply();
    Request req;
    req.url = server.base() + "/stall";
    auto res = newClient()->send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              "GET " + req.url + ": the connection stalled: no data moved for 1 second");
  }
}

TEST_F(WinHTTP, RedirectLimit) {
  RawServer server;
  // Eleven replies cover /start and ten requests for /again. The tenth redirect is still followed;
  // the redirect in the eleventh reply is refused, and the error names the URL that sent it.
  for (int i = 0; i < 11; i++) {
    server.respond("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
  }
  Request req;
  req.url = server.base() + "/start";
  auto res = newClient()->send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "GET " + server.base() + "/again: stopped after 10 redirects");
  EXPECT_EQ(server.seen().size(), 11u);
}

TEST_F(WinHTTP, ErrorStatusAndRefusedConnection) {
  RawServer server;
  server.respond("HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\nno such thing");
  Request req;
  req.url = server.base() + "/missing";
  auto res = newClient()->send(req);
  // An error status is still a response. The request itself fails when no response arrives, as
  // with the refused connection below.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "no such thing");

  Request refused;
  refused.url = "http://127.0.0.1:1/x";
  auto r = newClient()->send(refused);
  ASSERT_FALSE(r);
  // The reason after the URL comes from the system and differs between Windows and Wine, so the
  // test asks just for the prefix and for some text behind it.
  EXPECT_TRUE(r.error().message().starts_with("GET http://127.0.0.1:1/x: ")) << r.error().message();
  EXPECT_GT(r.error().message().size(), std::string("GET http://127.0.0.1:1/x: ").size());
}

TEST_F(WinHTTP, CappedAndCutShortBodies) {
  RawServer server;
  server.respond(ok(std::string(100, 'x')));
  // The connection ends after 10 of the 100 bytes announced.
  server.respond("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  Request capped;
  capped.url = server.base() + "/big";
  capped.maxBodyBytes = 50;
  auto client = newClient();
  auto res = client->send(capped);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "GET " + capped.url + ": response body over 50 bytes");

  Request cut;
  cut.url = server.base() + "/cut";
  // With this set, a transfer that breaks off gives a result holding the bytes received, with the
  // failure in bodyError: 100 announced less 10 received leaves 90. Without it, as in the last
  // request below, the same reply fails the whole request.
  cut.keepPartialBody = true;
  auto partial = newClient()->send(cut);
  // A broken transfer is never a success without a trace.
  ASSERT_TRUE(partial) << partial.error().message();
  ASSERT_TRUE(partial->bodyError) << "a body cut short read as complete";
  EXPECT_EQ(partial->bodyError.message(), "transfer closed with 90 bytes remaining to read");
  EXPECT_EQ(partial->body, "0123456789");

  server.respond("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  cut.keepPartialBody = false;
  auto failed = newClient()->send(cut);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "GET " + server.base() + "/cut: transfer closed with 90 bytes remaining to read");
}

// The final head reaches the caller before the body, which a refusal
// leaves unread; cutBody keeps the first bytes of a long answer.
TEST_F(WinHTTP, HeadBeforeBodyAndCutBodies) {
  RawServer server;
  server.respond("HTTP/1.1 302 Found\r\nLocation: /huge\r\nContent-Length: 0\r\n\r\n");
  // The reply announces far more than the 1000 bytes it carries. The refusal has to come from the
  // head alone, so sunk must stay 0.
  server.respond("HTTP/1.1 200 OK\r\nContent-Length: 68157441\r\n\r\n" + std::string(1000, 'h'));
  std::vector<int> heads;
  std::string length;
  int64_t sunk = 0;
  Request req;
  req.url = server.base() + "/start";
  req.onHead = [&](int status, const Headers& h) -> Error {
    heads.push_back(status);
    length = h.get("Content-Length").value_or("");
    return newError("declared length refused");
  };
  req.sink = [&](std::string_view chunk) -> Error {
    sunk += int64_t(chunk.size());
    return {};
  };
  auto res = newClient()->send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "declared length refused");
  // The redirect's 302 is followed without a call to onHead, so the list holds just the final
  // status.
  EXPECT_EQ(heads, std::vector<int>{200});
  EXPECT_EQ(length, "68157441");
  EXPECT_EQ(sunk, 0);

  server.respond("HTTP/1.1 503 Busy\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'e'));
  Request cut;
  cut.url = server.base() + "/busy";
  cut.maxBodyBytes = 4096;
  // Turns the size cap from an error into a cut: the request succeeds with the first 4096 of 10000
  // bytes, where the capped request in the test above failed.
  cut.cutBody = true;
  auto busy = newClient()->send(cut);
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, std::string(4096, 'e'));
}

TEST_F(WinHTTP, ProxiesFromTheEnvironment) {
  RawServer proxy;
  // Names under .invalid are reserved and do not resolve, so an answer can only have come through
  // the proxy.
  const std::string target = "http://kiv-proxy-test.invalid/x?y=1";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> vars;
    bool viaProxy;
  } cases[] = {
      {"http_proxy", {{"http_proxy", "P"}}, true},
      {"upper case outside CGI", {{"HTTP_PROXY", "P"}}, true},
      // Windows has one variable for both spellings; inside CGI it may
      // hold a request's "Proxy:" header, so neither spelling counts.
      {"upper case inside CGI", {{"HTTP_PROXY", "P"}, {"REQUEST_METHOD", "GET"}}, false},
      {"lower case inside CGI", {{"http_proxy", "P"}, {"REQUEST_METHOD", "GET"}}, false},
      {"all_proxy", {{"ALL_PROXY", "P"}}, true},
      {"no_proxy names the host", {{"http_proxy", "P"}, {"no_proxy", "other.test, .invalid"}}, false},
      {"no_proxy star", {{"http_proxy", "P"}, {"NO_PROXY", "*"}}, false},
      {"https variable only", {{"https_proxy", "P"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so its variables are gone again before the next one starts.
    ScopedEnv env;
    for (const auto& [k, v] : c.vars) {
      // "P" stands for the address of the proxy server, whose port is not known until it runs. The
      // list " .invalid" also exercises the trimming of spaces and the optional leading dot in
      // no_proxy.
      env.set(k, std::string(v) == "P" ? "http://127.0.0.1:" + std::to_string(proxy.port()) : v);
    }
    // One server serves all the cases and the drain requests add to its record, so the count is
    // taken afresh each time.
    size_t before = proxy.seen().size();
    proxy.respond(ok("via proxy"));
    Request req;
    req.url = target;
    auto res = newClient()->send(req);
    if (c.viaProxy) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, "via proxy");
      auto seen = proxy.seen();
      ASSERT_EQ(seen.size(), before + 1);
      // The absolute form goes to the proxy (Wine's WinHTTP also writes the
      // default port into it; both forms mean the same).
      std::string line = seen.back().requestLine();
      EXPECT_TRUE(line == "GET " + target + " HTTP/1.1" ||
                  line == "GET http://kiv-proxy-test.invalid:80/x?y=1 HTTP/1.1")
          << line;
    } else {
      // Straight to a name that does not resolve.
      EXPECT_FALSE(res);
      EXPECT_EQ(proxy.seen().size(), before);
      // Drop the unused scripted answer.
      Request drain;
      // Reaches the proxy server whether it goes direct or through http_proxy, since both lead to
      // the same port. A reply left in the queue would otherwise still be there for a later case.
      drain.url = proxy.base() + "/drain";
      (void)newClient()->send(drain);
    }
  }
}

}  // namespace
}  // namespace kiv::net
