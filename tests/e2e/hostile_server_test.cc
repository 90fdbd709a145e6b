// kiv against a server that answers as an attacker would: bodies too big
// to hold, text that would drive the terminal, its own token echoed back,
// tokens that would add request headers, a sign-in without tokens, and a
// signature download that never ends.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "net/test_server.h"
#include "tests/e2e/run_kiv.h"

namespace kiv::e2e {
namespace {

// Runs kiv against a local HTTP server and compares its standard output, standard error and exit
// status with exact text. The fixture registers the bad answers under path prefixes; a test picks
// one by setting KIV_API_BASE to the server's base plus that prefix, and kiv's own /v1/... path
// then lands on it. The download test instead adds its routes at the root. Handlers run on the
// server's threads, so the counters they share with the tests are atomic.
constexpr const char* kToken = "tok-secret-1234";

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class HostileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& http = server_.http();
    // Runs ahead of routing, so a request to a path without a route counts too. Unhandled lets the
    // normal routing go on.
    http.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      requests_++;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http.Get("/huge/v1/me", [](const httplib::Request&, httplib::Response& res) {
      // Blanks before {} are still valid JSON, so the size alone can get this body refused: 5 MiB
      // + 2 = 5242882 bytes, against the limit of 4194304.
      res.set_content(std::string((size_t{5} << 20), ' ') + "{}", "application/json");
    });
    http.Get("/html/v1/me", [](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      // Here the escape character and the line breaks are raw bytes in the body.
      res.set_content("<html>\n<b>\x1b[31mBad gateway\x1b[0m</b>\n</html>", "text/html");
    });
    http.Get("/echo/v1/me", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 401;
      res.set_content(R"({"error":{"code":"unauthorized","message":"bad token: )" +
                          req.get_header_value("Authorization") + R"("}})",
                      "application/json");
    });
    http.Get("/ansi/v1/me", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"username":"ev\u001b[2Jil","email":"a@b\r\nc","is_developer":false,"teams":[]})",
                      "application/json");
    });
    http.Post("/empty/v1/auth/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"user":{"username":""}})", "application/json");
    });
    http.Post("/crlf/v1/auth/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":"abc\r\nX-Evil: 1","refresh_token":"r","user":{"username":"u"}})",
                      "application/json");
    });
    server_.start();
    home_.set("KIV_API_BASE", server_.base());
  }

  // The tests write this file themselves to plant a stored sign-in, so its folder must be created
  // first.
  std::string credsPath() const { return home_.configDir() + "/kiv/credentials.json"; }

  net::testing::TestServer server_;
  std::atomic<int> requests_{0};
  KivHome home_;
};

TEST_F(HostileServer, AnswersAreBoundedAndShownAsOneLine) {
  home_.set("KIV_TOKEN", kToken);
  struct Case {
    // An empty err also means that exit status 0 is expected, otherwise 1.
    std::string prefix, out, err;
  };
  // Doubled backslashes stand for visible text: kiv must print the four characters \x1b, not the
  // escape byte. The /html answer has no error code, hence the blank before the colon.
  const Case cases[] = {
      {"/huge", "", "error: GET " + server_.base() + "/huge/v1/me: response body over 4194304 bytes\n"},
      {"/html", "", "error: HTTP 502 : <html>\\n<b>\\x1b[31mBad gateway\\x1b[0m</b>\\n</html>\n"},
      {"/echo", "",
       "error: HTTP 401 unauthorized: bad token: Bearer [token]\n"
       "the token in $KIV_TOKEN has expired or was revoked; mint a new one in the portal (Team -> Tokens)\n"},
      {"/ansi",
       "Username:     ev\\x1b[2Jil\nEmail:        a@b\\r\\nc\nDeveloper:    false\nAPI base:     " + server_.base() +
           "/ansi\nTeams:\n  (none)\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    home_.set("KIV_API_BASE", server_.base() + c.prefix);
    KivRun r = home_.run({"whoami"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
  }
}

TEST_F(HostileServer, TokenThatWouldAddHeadersIsRefusedBeforeAnyRequest) {
  std::filesystem::create_directories(home_.configDir() + "/kiv");
  struct Case {
    // An empty envToken means the token comes from the credentials file. fileToken is pasted into
    // JSON, so its backslashes are doubled here to arrive as JSON escapes.
    std::string envToken, fileToken, err;
  };
  const std::string refusal = "token holds a line break or another control character";
  const Case cases[] = {
      {"abc\r\nX-Evil: 1", "", "error: KIV_TOKEN: " + refusal + "\n"},
      {"abc\nX-Evil: 1", "", "error: KIV_TOKEN: " + refusal + "\n"},
      {"", "abc\\r\\nX-Evil: 1",
       "error: corrupt credentials at " + KivHome::kivPath(credsPath()) + ": " + refusal + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // home_ keeps its variables from case to case, so the file case must remove the KIV_TOKEN that
    // the case before it set.
    if (c.envToken.empty()) {
      home_.unset("KIV_TOKEN");
    } else {
      home_.set("KIV_TOKEN", c.envToken);
    }
    std::ofstream(credsPath()) << R"({"access_token":")" << c.fileToken << R"(","refresh_token":""})";
    KivRun r = home_.run({"whoami"});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
  // Checked after the loop, so one request from any of the three runs fails the test.
  EXPECT_EQ(requests_, 0);
}

TEST_F(HostileServer, SignInAnswerWithoutUsableTokensLeavesTheStoredOne) {
  std::filesystem::create_directories(home_.configDir() + "/kiv");
  const std::string stored = R"({"access_token":"good-token","refresh_token":"good-refresh"})";
  std::ofstream(credsPath()) << stored;
  struct Case {
    std::string prefix, err;
  };
  const Case cases[] = {
      {"/empty", "error: login answer holds no access token\n"},
      {"/crlf", "error: login answer: token holds a line break or another control character\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    home_.set("KIV_API_BASE", server_.base() + c.prefix);
    KivRun r = home_.run({"login", "--email", "a@example.com", "--password", "pw"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    // Byte for byte, so even a rewrite with the same tokens in another layout fails. The file is
    // written once before the loop, and the second case relies on the first leaving it alone.
    EXPECT_EQ(readAll(credsPath()), stored);
  }
}

TEST_F(HostileServer, SignatureDownloadStopsAtWhatItsFirstBytesTell) {
  // A target and its signature, made by kiv itself.
  const std::string target = home_.root() + "/target.bin";
  std::ofstream(target, std::ios::binary) << std::string(100000, 't');
  KivRun signed_ = home_.run({"sign", "-o", home_.root() + "/t.dezivi", target});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  const std::string sig = readAll(home_.root() + "/t.dezivi");

  // Each body goes on far longer than kiv needs: 1 GiB of filler after
  // the bytes that matter. How much of it was sent shows where kiv stopped.
  struct Case {
    std::string build, head, err;
  };
  // Without a head the filler itself is read as the magic, hence seven x's in the message. With
  // the real signature in front, the error comes from the later upload-url request, which shows
  // that kiv accepted the signature and went on despite the filler.
  const Case cases[] = {
      {"junk", "", "error: parse source sig: not a dezivi file (magic = \"xxxxxxx\")\n"},
      {"padded", sig, "error: presign patch upload: HTTP 500 : no patches here\n"},
  };
  std::atomic<size_t> sent{0};
  for (const Case& c : cases) {
    server_.http().Get("/v1/builds/" + c.build + "/signature/download",
                       [&sent, head = c.head](const httplib::Request&, httplib::Response& res) {
                         // Starts the count afresh for this request; the provider below also takes
                         // zero as the sign that the head is still to be sent.
                         sent = 0;
                         res.set_chunked_content_provider(
                             "application/octet-stream", [&sent, head](size_t, httplib::DataSink& sink) {
                               std::string chunk = sent == 0 && !head.empty() ? head : std::string(65536, 'x');
                               // Returning false ends the transfer, either past 1 GiB or when the
                               // write fails because kiv has closed the connection. The count
                               // grows after a successful write, so it holds what the connection
                               // took.
                               if (sent > (size_t{1} << 30) || !sink.write(chunk.data(), chunk.size())) return false;
                               sent += chunk.size();
                               return true;
                             });
                       });
  }
  // A fixed failure right after the signature step gives the padded case a known end without a
  // real upload.
  server_.http().Post("/v1/patches/upload-url", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("no patches here", "text/plain");
  });
  home_.set("KIV_TOKEN", kToken);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    KivRun r = home_.run({"patch", "--from-build", c.build, "--to-build", "B2", "--target-file", target});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    // What the connection's buffers took before kiv stopped reading.
    EXPECT_LT(sent, size_t{64} << 20);
  }
}

}  // namespace
}  // namespace kiv::e2e
