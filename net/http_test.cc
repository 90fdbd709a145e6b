/*
 * Runs the HTTP client against real local servers and checks what each side saw. The fixture
 * registers its routes and starts a server for each test; several handlers put what they received
 * into the response body, so a test can check the sent method, headers or body by comparing text.
 * Tests then build a Request, pass it to send() and compare the status, body, final URL or exact
 * error message. The redirect rule for credentials is also checked directly, without a server. The
 * time-out and proxy tests use their own servers and change environment variables through
 * ScopedEnv, which they must do before the request, since the client reads them while sending.
 */
#include "net/http.h"

#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "net/test_server.h"

namespace kiv::net {
namespace {

using testing::ScopedEnv;
using testing::TestServer;
using testing::UnansweringListener;

// Routes shared by the tests:
//   /to?u=URL           302 to URL
//   /auth               the Authorization header, or "<none>"
//   /chain/N            N more redirects, then "done"
//   /r/CODE?u=URL       a redirect with status CODE to URL
//   /echo               "METHOD|Content-Type|body"
class HTTPTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so each one gets its own server. The routes are
  // all in place before start() is called at the end.
  void SetUp() override {
    auto& s = server_.http();
    s.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      // Location is the decoded value of u. A target with a query of its own therefore has to be
      // percent-encoded by the test.
      res.set_header("Location", req.get_param_value("u"));
    });
    s.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>",
                      "text/plain");
    });
    s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      // The count falls by one per hop: /chain/2 leads to /chain/1, then to /chain/0, which
      // answers 200. So /chain/N costs exactly N redirects.
      if (n == 0) return res.set_content("done", "text/plain");
      res.status = 302;
      res.set_header("Location", "/chain/" + std::to_string(n - 1));
    });
    auto redirect = [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", req.get_param_value("u"));
      // This text must never reach a caller: the client discards the body of a redirect that has a
      // Location, even when it returns that redirect as the answer.
      res.set_content("redirect body", "text/plain");
    };
    s.Post(R"(/r/(\d+))", redirect);
    s.Put(R"(/r/(\d+))", redirect);
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      std::string out = req.method + "|" + req.get_header_value("Content-Type") + "|" + req.body;
      // Adds a visible suffix when an Expect header arrives, so every exact comparison of an
      // echoed body also fails if libcurl's default header gets through.
      if (req.has_header("Expect")) out += "|expect";
      res.set_content(out, "text/plain");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Patch("/echo", echo);
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100, 'x'), "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    // Announces 100 bytes, sends 10, breaks the connection.
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        // Returning false after 10 of the 100 announced bytes ends the response early, so the
        // client sees a broken transfer and not a short but complete body.
        sink.write("0123456789", 10);
        return false;
      });
    });
    // Declares 64 MiB and would send them.
    s.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(64 << 20, "application/gzip",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 // The provider is called again for the remaining length, with at
                                 // most 64 KiB produced per call. The 64 MiB are never held at
                                 // once, and a failed write ends the response when the client has
                                 // hung up.
                                 std::string chunk(std::min<size_t>(length, 65536), 'h');
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
    s.Get("/peer", [](const httplib::Request& req, httplib::Response& res) {
      // The client's port as the server sees it. Two requests that report the same port came over
      // the same connection.
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    server_.start();
  }

  // Sends one GET through a client made for this call, so neither options nor kept-alive
  // connections carry over between calls. An empty auth sends no Authorization header.
  Result<Response> get(const std::string& url, const std::string& auth = "",
                       ClientOptions opts = {}) {
    auto client = newClient(opts);
    Request req;
    req.url = url;
    if (!auth.empty()) req.headers.set("Authorization", auth);
    return client->send(req);
  }

  TestServer server_;
};

TEST_F(HTTPTest, AuthorizationAcrossRedirects) {
  // A second server on the same host and another port: what it was sent.
  TestServer other;
  // The fixture's routes belong to server_ only, so the second server needs its own /auth to
  // report what it received.
  other.http().Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>",
                    "text/plain");
  });
  other.start();
  // a and b reach the same server under two host names, while a and c share the host but differ in
  // port. The rule compares names as text and does not resolve them, so localhost counts as
  // another host than 127.0.0.1.
  std::string a = server_.base("127.0.0.1"), b = server_.base("localhost"), c = other.base("127.0.0.1");
  struct Case {
    std::string url;
    RedirectAuth rule;
    std::string want;
  } cases[] = {
      {a + "/to?u=" + a + "/auth", RedirectAuth::sameHostOrSubdomain, "Bearer t"},
      {a + "/to?u=/auth", RedirectAuth::sameHostOrSubdomain, "Bearer t"},
      {a + "/to?u=" + b + "/auth", RedirectAuth::sameHostOrSubdomain, "<none>"},
      {a + "/to?u=" + b + "/auth", RedirectAuth::sameHostAndPort, "<none>"},
      {a + "/to?u=" + a + "/auth", RedirectAuth::sameHostAndPort, "Bearer t"},
      {a + "/to?u=" + c + "/auth", RedirectAuth::sameHostOrSubdomain, "<none>"},
      {a + "/to?u=" + c + "/auth", RedirectAuth::sameHostAndPort, "<none>"},
      // Dropped once, it stays dropped when the chain comes back.
      {a + "/to?u=" + httplib::detail::encode_query_param(b + "/to?u=" + a + "/auth"),
       RedirectAuth::sameHostOrSubdomain, "<none>"},
  };
  // The last case goes from a to b and back to a. The header is deleted from the hop's headers at
  // b, and later hops reuse those headers, so nothing restores it. Inside this loop c is the case,
  // hiding the URL of the same name.
  for (const auto& c : cases) {
    auto res = get(c.url, "Bearer t", {.redirectAuth = c.rule});
    ASSERT_TRUE(res) << c.url << ": " << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.want) << c.url;
  }
}

// Covers the rule with names that need not exist, as authorizationMayFollow only parses its two
// URLs. An explicit :443 equals https without a port, but :444 does not. "badexample.com" ends
// with "example.com" yet fails, because the character before that suffix is "d" and not a dot. The
// rule also works one way only: a subdomain's credentials do not go up to its parent.
TEST(AuthorizationRule, HostsAndPorts) {
  struct Case {
    RedirectAuth rule;
    const char* from;
    const char* to;
    bool want;
  } cases[] = {
      {RedirectAuth::sameHostOrSubdomain, "https://example.com/", "https://api.example.com/x", true},
      {RedirectAuth::sameHostOrSubdomain, "https://example.com/", "https://EXAMPLE.com/", true},
      {RedirectAuth::sameHostOrSubdomain, "https://example.com/", "https://example.com:443/", true},
      {RedirectAuth::sameHostOrSubdomain, "https://example.com/", "https://example.com:444/", false},
      {RedirectAuth::sameHostOrSubdomain, "https://example.com/", "http://example.com/", false},
      {RedirectAuth::sameHostOrSubdomain, "http://example.com:8080/", "http://api.example.com:8080/", true},
      {RedirectAuth::sameHostOrSubdomain, "http://example.com:8080/", "http://api.example.com/", false},
      {RedirectAuth::sameHostOrSubdomain, "https://api.example.com/", "https://example.com/", false},
      {RedirectAuth::sameHostOrSubdomain, "https://example.com/", "https://badexample.com/", false},
      {RedirectAuth::sameHostOrSubdomain, "https://example.com/", "https://s3.amazonaws.example/", false},
      {RedirectAuth::sameHostAndPort, "http://h:8080/", "http://h:8080/other", true},
      {RedirectAuth::sameHostAndPort, "http://h:8080/", "http://h:9090/", false},
      {RedirectAuth::sameHostAndPort, "http://h:8080/", "http://sub.h:8080/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authorizationMayFollow(c.rule, c.from, c.to), c.want) << c.from << " -> " << c.to;
  }
}

TEST_F(HTTPTest, AtMostTenRedirects) {
  // Ten redirects are followed while the counter runs from 0 to 9; the eleventh response is the
  // 200, which returns before the limit matters.
  auto ok = get(server_.base() + "/chain/10");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "done");
  EXPECT_EQ(ok->url, server_.base() + "/chain/0");

  auto res = get(server_.base() + "/chain/11");
  ASSERT_FALSE(res);
  // From /chain/11, the tenth redirect leads to /chain/1. Its 302 would be the eleventh, so the
  // error names /chain/1, the last URL requested, and not the one the caller gave.
  EXPECT_EQ(res.error().message(), "GET " + server_.base() + "/chain/1: stopped after 10 redirects");
}

// A streamed body from memory, optionally rewindable.
class StringReader : public BodyReader {
 public:
  StringReader(std::string data, bool canRewind) : data_(std::move(data)), canRewind_(canRewind) {}
  Result<size_t> read(char* buf, size_t n) override {
    // Once everything is read this yields 0, which is how a BodyReader reports its end.
    n = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool rewind() override {
    // The position is reset even when the answer is false. That does no harm here, since the
    // client then returns the redirect and does not read the body again.
    pos_ = 0;
    return canRewind_;
  }

 private:
  std::string data_;
  bool canRewind_;
  size_t pos_ = 0;
};

// For 302 and 303 the echo shows an empty type and body, because the switch to GET also deletes
// Content-Type. The last case cannot replay its stream, so the 307 itself is the result, with an
// empty body because the client had already discarded it.
TEST_F(HTTPTest, MethodAndBodyAcrossRedirects) {
  std::string echo = server_.base() + "/echo";
  struct Case {
    std::string method;
    int code;
    bool streamed;
    bool rewindable;
    int wantStatus;
    std::string want;
  } cases[] = {
      {"POST", 303, false, false, 200, "GET||"},
      {"POST", 302, false, false, 200, "GET||"},
      {"POST", 307, false, false, 200, "POST|application/json|{\"a\":1}"},
      {"PUT", 308, true, true, 200, "PUT|application/json|{\"a\":1}"},
      {"PUT", 307, true, false, 307, ""},
  };
  for (const auto& c : cases) {
    auto client = newClient();
    Request req;
    req.method = c.method;
    req.url = server_.base() + "/r/" + std::to_string(c.code) + "?u=" + httplib::detail::encode_query_param(echo);
    req.headers.set("Content-Type", "application/json");
    // Request keeps a bare pointer to the reader, so the reader has to live until send() returns.
    StringReader reader("{\"a\":1}", c.rewindable);
    if (c.streamed) {
      req.reader = &reader;
      // The exact size of {"a":1}; the transport announces this number as the body's length.
      req.readerLength = 7;
    } else {
      req.body = "{\"a\":1}";
    }
    auto res = client->send(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.wantStatus) << c.method << " " << c.code;
    EXPECT_EQ(res->body, c.want) << c.method << " " << c.code;
  }
}

TEST_F(HTTPTest, StreamedUploadWithExactLength) {
  auto client = newClient();
  StringReader reader(std::string(300000, 'z'), false);
  Request req;
  req.method = "PUT";
  req.url = server_.base() + "/echo";
  req.headers.set("Content-Type", "application/octet-stream");
  req.reader = &reader;
  req.readerLength = 300000;
  int64_t lastSent = 0, lastTotal = 0;
  // Called repeatedly during the upload; only the last report is kept, and it must show the whole
  // body as sent.
  req.onUploadProgress = [&](int64_t sent, int64_t total) { lastSent = sent, lastTotal = total; };
  auto res = client->send(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "PUT|application/octet-stream|" + std::string(300000, 'z'));  // no Expect
  EXPECT_EQ(lastSent, 300000);
  EXPECT_EQ(lastTotal, 300000);

  // A reader that ends early is an error, not a short upload.
  StringReader shortReader("abc", false);
  req.reader = &shortReader;
  // The first read returns 3 bytes and the next returns 0 with 7 still owed. The transport aborts
  // at that point, and its own message wins over libcurl's.
  req.readerLength = 10;
  req.onUploadProgress = nullptr;
  res = client->send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "PUT " + server_.base() + "/echo: body ended after 3 of 10 bytes");
}

TEST_F(HTTPTest, ResponseBodies) {
  auto client = newClient();
  Request req;
  req.url = server_.base() + "/big";
  req.maxBodyBytes = 99;
  auto res = client->send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "GET " + req.url + ": response body over 99 bytes");

  // The limit is inclusive: 100 bytes pass at 100 and fail at 99.
  req.maxBodyBytes = 100;
  res = client->send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), 100u);

  std::string sunk;
  // From here on req keeps both the sink and the limit of 100. A body that goes to the sink is not
  // counted against the limit.
  req.sink = [&](std::string_view chunk) -> Error {
    sunk.append(chunk);
    return {};
  };
  res = client->send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(sunk, std::string(100, 'x'));
  EXPECT_EQ(res->body, "");

  // An error answer is kept for the message, never streamed to the sink.
  sunk.clear();
  req.url = server_.base() + "/missing";
  res = client->send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // The sink is still set, but it is used only for a status below 300, so the 404's text is
  // collected.
  EXPECT_EQ(res->body, "no such thing");
  EXPECT_EQ(sunk, "");
}

// The caller sees the final response's head before its body and can refuse
// it unread; redirects on the way are not shown.
TEST_F(HTTPTest, HeadBeforeBody) {
  auto client = newClient();
  struct Case {
    std::string url;
    int wantStatus;
    std::string wantLength;
  } cases[] = {
      {server_.base() + "/huge", 200, std::to_string(64 << 20)},
      {server_.base() + "/to?u=/huge", 200, std::to_string(64 << 20)},
      {server_.base() + "/missing", 404, "13"},
  };
  for (const auto& c : cases) {
    std::vector<int> heads;
    std::string length;
    int64_t sunk = 0;
    Request req;
    req.url = c.url;
    // Refuses every head. The transport then stops libcurl before the body, and send() returns
    // this error without the usual method and URL.
    req.onHead = [&](int status, const Headers& h) -> Error {
      heads.push_back(status);
      length = h.get("Content-Length").value_or("");
      return newError("declared length refused");
    };
    req.sink = [&](std::string_view chunk) -> Error {
      sunk += int64_t(chunk.size());
      return {};
    };
    auto res = client->send(req);
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().message(), "declared length refused");  // as returned, no prefix
    // Exactly one entry, also for the case that passes through /to: its 302 is followed without
    // calling onHead.
    EXPECT_EQ(heads, std::vector<int>{c.wantStatus}) << c.url;
    EXPECT_EQ(length, c.wantLength) << c.url;
    EXPECT_EQ(sunk, 0) << c.url;
  }
  // Accepting the head goes on with the body, and the client stays usable
  // after a refusal.
  Request req;
  req.url = server_.base() + "/big";
  // An empty Error means the head is accepted.
  req.onHead = [](int, const Headers&) { return Error(); };
  auto res = client->send(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, std::string(100, 'x'));
}

// With cutBody the first maxBodyBytes bytes are the answer, whatever the
// status.
TEST_F(HTTPTest, BodyCutAtTheLimit) {
  auto client = newClient();
  struct Case {
    std::string path;
    int64_t max;
    int wantStatus;
    std::string wantBody;
  } cases[] = {
      {"/big", 40, 200, std::string(40, 'x')},
      {"/big", 100, 200, std::string(100, 'x')},
      {"/missing", 5, 404, "no su"},
      {"/huge", 4096, 200, std::string(4096, 'h')},
  };
  // One client serves all cases, so each request after a cut also shows that the stopped transfer
  // left the handle usable. At 100 of 100 bytes the limit is not exceeded and nothing is cut; at 5
  // bytes "no such thing" becomes "no su".
  for (const auto& c : cases) {
    Request req;
    req.url = server_.base() + c.path;
    req.maxBodyBytes = c.max;
    req.cutBody = true;
    auto res = client->send(req);
    ASSERT_TRUE(res) << c.path << ": " << res.error().message();
    EXPECT_EQ(res->status, c.wantStatus);
    EXPECT_EQ(res->body, c.wantBody) << c.path;
    // The client stops a cut transfer with an error of its own and clears it afterwards, so a
    // deliberate cut does not look like a broken connection.
    EXPECT_FALSE(res->bodyError);
  }
}

TEST_F(HTTPTest, BodyCutShort) {
  auto client = newClient();
  Request req;
  req.url = server_.base() + "/cut";
  auto res = client->send(req);
  ASSERT_FALSE(res);
  // Only the prefix is compared, because the rest is libcurl's wording.
  EXPECT_TRUE(res.error().message().starts_with("GET " + req.url + ": ")) << res.error().message();

  req.keepPartialBody = true;
  res = client->send(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "0123456789");
  // The status and the transfer failure are reported separately: the 500 and its first 10 bytes
  // survive next to the error.
  EXPECT_TRUE(res->bodyError);
}

TEST_F(HTTPTest, ReusesTheConnection) {
  auto client = newClient();
  Request req;
  req.url = server_.base() + "/peer";
  auto first = client->send(req);
  auto second = client->send(req);
  ASSERT_TRUE(first && second);
  // The same client has to send both requests, as the connection cache lives in its handle.
  EXPECT_EQ(first->body, second->body);
}

TEST_F(HTTPTest, TransportErrorsNameTheRequest) {
  auto res = get("http://127.0.0.1:1/x?sig=secret");
  ASSERT_FALSE(res);
  // Port 1 is expected to refuse the connection. The prefix ends right after /x, which shows that
  // the query was left out of the message.
  EXPECT_TRUE(res.error().message().starts_with("GET http://127.0.0.1:1/x: ")) << res.error().message();
  res = get("ftp://127.0.0.1/x");
  ASSERT_FALSE(res);
  // The scheme is checked before the transport is used, so this message is entirely the client's
  // own and can be compared in full.
  EXPECT_EQ(res.error().message(), "GET ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\"");
}

TEST(HTTPTimeOuts, StalledAndUnansweredRequestsEnd) {
  ScopedEnv env;
  // The same setting bounds connecting and the wait between bytes, so one second covers all the
  // cases below.
  env.set("KIV_HTTP_STALL_SECONDS", "1");
  // Declared before the server, so that it outlives the handlers that poll it by reference.
  std::atomic<bool> released = false;
  TestServer server;
  auto& s = server.http();
  auto wait = [&] {
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  // The connection is made but no response byte follows, so the stall watch ends the request and
  // not the connect time-out.
  s.Get("/no-answer", [&](const httplib::Request&, httplib::Response& res) {
    wait();
    res.set_content("late", "text/plain");
  });
  s.Get("/stall-body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [&](size_t, size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      wait();
      return false;
    });
  });
  // Slower than the stall time in all, never between two bytes.
  s.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(6, "text/plain", [&](size_t offset, size_t, httplib::DataSink& sink) {
      // Six bytes with five pauses of 400 ms take about 2 seconds, twice the limit, while each gap
      // stays below it. A limit on the total time would fail this case.
      if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
      sink.write("t", 1);
      return true;
    });
  });
  server.start();
  // Locals are destroyed in reverse order, so this sets the flag before the server goes away, also
  // when an ASSERT returns early. Without it, handlers would stay in wait() during the server's
  // destruction.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release{released};
  UnansweringListener hung;
  ASSERT_NE(hung.port(), 0);
  std::string hungURL = hung.base() + "/x";

  struct Case {
    std::string url, want;  // want: the error, or the body
    bool fails;
  } cases[] = {
      {server.base() + "/no-answer", "the connection stalled: no data moved for 1 second", true},
      {server.base() + "/stall-body", "the connection stalled: no data moved for 1 second", true},
      {server.base() + "/trickle", "tttttt", false},
      {hungURL, "no connection within 1 second", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = newClient();
    Request req;
    req.url = c.url;
    auto res = client->send(req);
    if (c.fails) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), "GET " + c.url + ": " + c.want);
    } else {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, c.want);
    }
  }
}

TEST(HTTPProxy, UpperCaseVariableOutsideCGI) {
  TestServer proxy;
  std::string seen;
  // Matches every path, since a proxied request carries the full URL as its target.
  proxy.http().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.get_header_value("Host");
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  ScopedEnv env;
  // Variables inherited from the developer's shell would change the outcome: http_proxy or
  // REQUEST_METHOD turns the upper-case variable off, and a no_proxy list could exempt the host.
  env.set("http_proxy", std::nullopt);
  env.set("no_proxy", std::nullopt);
  env.set("NO_PROXY", std::nullopt);
  env.set("REQUEST_METHOD", std::nullopt);
  env.set("HTTP_PROXY", proxy.base());

  auto client = newClient();
  Request req;
  // The .invalid domain is reserved and does not resolve, so an answer can only have come through
  // the proxy, and a direct attempt fails.
  req.url = "http://kiv-proxy-test.invalid/x";
  auto res = client->send(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "via proxy");
  EXPECT_EQ(seen, "kiv-proxy-test.invalid");

  // NO_PROXY still applies to the upper-case proxy.
  env.set("NO_PROXY", "kiv-proxy-test.invalid");
  res = newClient()->send(req);
  EXPECT_FALSE(res);
  // Cleared again so that the next failure can only be due to REQUEST_METHOD.
  env.set("NO_PROXY", std::nullopt);

  // In a CGI environment the variable may come from a request header.
  env.set("REQUEST_METHOD", "GET");
  res = newClient()->send(req);
  EXPECT_FALSE(res);
}

}  // namespace
}  // namespace kiv::net
