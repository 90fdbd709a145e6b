/*
 * Runs fetchSignature against a local HTTP server to check where the bearer token travels and how
 * failures read. The server answers with the request headers it received, so the downloaded bytes
 * themselves show what was sent. Each test points KIV_API_BASE at the server, and the build ID
 * picks the route's behaviour.
 */
#include "publish/delta_exchange.h"

#include <gtest/gtest.h>

#include <string>

#include "net/test_server.h"

namespace kiv {
namespace {

using net::testing::ScopedEnv;
using net::testing::TestServer;

// A platform whose signature downloads lead, through redirects, to a page
// that answers with the headers the download arrived with.
class FetchSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.http();
    auto headers = [](const httplib::Request& req, httplib::Response& res) {
      std::string auth =
          req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>";
      res.set_content(auth + "|" + req.get_header_value("User-Agent"), "application/octet-stream");
    };
    s.Get("/blob", headers);
    s.Get("/prefix/v1/builds/direct/signature/download", headers);
    s.Get(R"(/v1/builds/([^/]+)/signature/download)",
          [this](const httplib::Request& req, httplib::Response& res) {
            std::string build = req.matches[1];
            if (build == "missing") {
              res.status = 404;
              res.set_content("no signature stored", "text/plain");
              return;
            }
            res.status = 302;
            if (build == "same-host") res.set_header("Location", "/blob");
            // The same server under another host name; hosts are compared as written, so the token
            // must be dropped.
            if (build == "other-host") res.set_header("Location", server_.base("localhost") + "/blob");
            // Redirects to itself without end, which runs into maxSignatureRedirects.
            if (build == "loop") res.set_header("Location", req.path);
          });
    server_.start();
  }

  TestServer server_;
  ScopedEnv env_;
};

TEST_F(FetchSignatureTest, TokenStaysOnTheHostItWasMeantFor) {
  struct Case {
    const char* base;
    const char* build;
    std::string want;
  } cases[] = {
      {"", "same-host", "Bearer tok|kiv-cli/0.2.0"},
      {"", "other-host", "<none>|kiv-cli/0.2.0"},
      // The base's own path comes first; its trailing slash is not doubled.
      {"/prefix/", "direct", "Bearer tok|kiv-cli/0.2.0"},
  };
  for (const auto& c : cases) {
    env_.set("KIV_API_BASE", server_.base() + c.base);
    auto got = fetchSignature(c.build, "tok");
    ASSERT_TRUE(got) << c.build << ": " << got.error().message();
    EXPECT_EQ(std::string(got->begin(), got->end()), c.want) << c.build;
  }
}

TEST_F(FetchSignatureTest, Failures) {
  env_.set("KIV_API_BASE", server_.base());
  // The loop leads back to its own address, so the error names the same URL as the first request.
  std::string url = server_.base() + "/v1/builds/loop/signature/download";
  struct Case {
    const char* build;
    std::string want;
  } cases[] = {
      {"missing", "HTTP 404: no signature stored"},
      {"loop", "GET " + url + ": stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    auto got = fetchSignature(c.build, "tok");
    ASSERT_FALSE(got) << c.build;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A base that doesn't parse fails in endpointURL, before any request. The wording belongs to the
  // URL parser, so only the failure is checked.
  env_.set("KIV_API_BASE", "::not a url");
  EXPECT_FALSE(fetchSignature("b", "tok"));
}

}  // namespace
}  // namespace kiv
