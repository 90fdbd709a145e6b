/*
 * Runs api() against a local HTTP server and checks both what arrives there and what comes back.
 * The fixture points KIV_API_BASE at its server, records each request and answers with the status
 * and body that the test has set. Tests that need special answers, such as a broken-off body or a
 * redirect, start a server of their own. The environment is changed through ScopedEnv, and the
 * base is read again on every call, so a test can switch it midway.
 */
#include "cmd/kiv/api.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "net/test_server.h"

namespace kiv {
namespace {

using net::testing::ScopedEnv;
using net::testing::TestServer;

// A platform stand-in that records what arrived and answers as told.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.http();
    // Reads status_ and answer_ when a request arrives, not when it is registered, so a test can
    // set them after SetUp and change them between calls.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      path_ = req.path;
      headers_.clear();
      for (const char* h : {"Authorization", "User-Agent", "Content-Type", "Kiv-Save-Protocol"}) {
        // The marker tells a header that was not sent from one sent with an empty value.
        headers_[h] = req.has_header(h) ? req.get_header_value(h) : "<none>";
      }
      body_ = req.body;
      res.status = status_;
      res.set_content(answer_, contentType_);
    };
    s.Get(".*", record);
    s.Post(".*", record);
    s.Patch(".*", record);
    server_.start();
    // Set only after start(), when the server is running and its base address can be used.
    env_.set("KIV_API_BASE", server_.base());
  }

  TestServer server_;
  ScopedEnv env_;
  int status_ = 200;
  std::string answer_ = "{}";
  std::string contentType_ = "application/json";
  std::string path_, body_;
  std::map<std::string, std::string> headers_;
};

TEST_F(APITest, BaseWithPathPrefixAndTrailingSlash) {
  for (std::string prefix : {"/", "/api/", "/api", "/api//v0/"}) {
    env_.set("KIV_API_BASE", server_.base() + prefix);
    Json out;
    ASSERT_FALSE(api("GET", "/v1/me", nullptr, &out, "tok"));
    // Exactly one slash joins the base to the path, and doubled slashes inside the base collapse:
    // "/api//v0/" gives "/api/v0/v1/me".
    std::string want = prefix == "/" ? "/v1/me" : prefix.starts_with("/api//") ? "/api/v0/v1/me" : "/api/v1/me";
    EXPECT_EQ(path_, want) << prefix;
  }
}

TEST_F(APITest, FixedHeaders) {
  struct Case {
    std::string method, path, token;
    bool body;
    std::string auth, contentType, saveProtocol;
  } cases[] = {
      {"GET", "/v1/me", "tok", false, "Bearer tok", "<none>", "<none>"},
      {"GET", "/v1/me", "", false, "<none>", "<none>", "<none>"},
      {"GET", "/v1/apps/g/saves/metadata", "t", false, "Bearer t", "<none>", "2"},
      {"POST", "/v1/apps/g/saves/upload-url", "t", true, "Bearer t", "application/json", "2"},
      {"POST", "/v1/apps/g/saves", "t", true, "Bearer t", "application/json", "2"},
      {"PATCH", "/v1/apps/g", "t", true, "Bearer t", "application/json", "<none>"},
      {"GET", "/v1/apps/savesgame/edit", "t", false, "Bearer t", "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    Json body{{"z", 1}, {"a", "<&>"}};
    ASSERT_FALSE(api(c.method, c.path, c.body ? &body : nullptr, nullptr, c.token)) << c.path;
    EXPECT_EQ(headers_["Authorization"], c.auth) << c.path;
    EXPECT_EQ(headers_["Content-Type"], c.contentType) << c.path;
    // "/v1/apps/g/saves" must carry the header although no slash follows it, and "savesgame" must
    // not, because only a whole path segment counts.
    EXPECT_EQ(headers_["Kiv-Save-Protocol"], c.saveProtocol) << c.path;
    // The version is spelled out here, so this line has to change together with the client's user
    // agent.
    EXPECT_EQ(headers_["User-Agent"], "kiv-cli/0.2.0");
    EXPECT_EQ(body_, c.body ? R"({"a":"\u003c\u0026\u003e","z":1})" : "") << c.path;
  }
}

// The rows cover the ways an envelope can fall short. Capitalised field names are still accepted;
// a body that is not JSON leaves the code empty, hence "HTTP 500 : "; a code without a message
// makes the whole body the message. For 426 the printed text is replaced, but Code and Msg keep
// what the server sent.
TEST_F(APITest, UnsuccessfulAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string msg, code, errMsg;
  } cases[] = {
      {401, R"({"error":{"code":"unauthorized","message":"token expired"}})", "HTTP 401 unauthorized: token expired",
       "unauthorized", "token expired"},
      {404, R"({"Error":{"Code":"not_found","Message":"no such app"}})", "HTTP 404 not_found: no such app", "not_found",
       "no such app"},
      {500, "<html>bad gateway</html>", "HTTP 500 : <html>bad gateway</html>", "", "<html>bad gateway</html>"},
      {409, R"({"error":{"code":"save_conflict"}})", "HTTP 409 save_conflict: {\"error\":{\"code\":\"save_conflict\"}}",
       "save_conflict", R"({"error":{"code":"save_conflict"}})"},
      {426, R"({"error":{"code":"upgrade","message":"old"}})", "cloud saves need a newer kiv: update the kiv CLI",
       "upgrade", "old"},
  };
  for (const auto& c : cases) {
    status_ = c.status;
    answer_ = c.body;
    Json out;
    Error err = api("GET", "/v1/me", nullptr, &out, "t");
    ASSERT_TRUE(err) << c.status;
    EXPECT_EQ(err.message(), c.msg);
    const apiErr* ae = as<apiErr>(err);
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->Status, c.status);
    EXPECT_EQ(ae->Code, c.code);
    EXPECT_EQ(ae->Msg, c.errMsg);
    EXPECT_EQ(isClientUpdate(err), c.status == 426);
  }
}

// Details are kept as parsed JSON, so the index can be compared as a number and not as text.
TEST_F(APITest, DetailsOfTheEnvelope) {
  status_ = 422;
  answer_ = R"({"error":{"code":"invalid_save_paths","message":"bad","details":{"os":"windows","index":2}}})";
  Error err = api("PATCH", "/v1/apps/g", nullptr, nullptr, "t");
  const apiErr* ae = as<apiErr>(err);
  ASSERT_NE(ae, nullptr);
  ASSERT_TRUE(ae->Details);
  EXPECT_EQ((*ae->Details)["os"], "windows");
  EXPECT_EQ((*ae->Details)["index"], 2);
}

// The 426 answer has an empty body, so the status alone must be enough, even beneath two layers of
// wrapping.
TEST_F(APITest, ClientUpdateThroughWrapping) {
  status_ = 426;
  answer_ = "";
  Error err = errorf("session: %w", errorf("fetch metadata: %w", api("GET", "/v1/me", nullptr, nullptr, "")));
  EXPECT_TRUE(isClientUpdate(err));
  EXPECT_TRUE(isClientUpdate(errorf("x: %w", errClientUpdate)));
  // Same text but a separate error value: the match goes by identity, not by message.
  EXPECT_FALSE(isClientUpdate(newError("cloud saves need a newer kiv: update the kiv CLI")));
}

TEST_F(APITest, NoContentAnswers) {
  status_ = 204;
  answer_ = "";
  EXPECT_FALSE(api("POST", "/v1/auth/logout", nullptr, nullptr, ""));
  Json out;
  // The same 204 answer fails once the caller asks for a parsed result, because an empty body is
  // not JSON.
  Error err = api("POST", "/v1/auth/logout", nullptr, &out, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unexpected end of JSON input");
}

TEST(APIBodies, CutShortIsUsedAsFarAsItCame) {
  TestServer server;
  server.http().Get("/v1/me", [](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    // Announces 100 bytes, sends 10 and then breaks off. The call must still report the 502 with
    // those ten bytes, not a transport error.
    res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("upstream d", 10);
      return false;
    });
  });
  server.start();
  ScopedEnv env;
  env.set("KIV_API_BASE", server.base());
  Error err = api("GET", "/v1/me", nullptr, nullptr, "");
  const apiErr* ae = as<apiErr>(err);
  ASSERT_NE(ae, nullptr) << err.message();
  EXPECT_EQ(ae->Status, 502);
  EXPECT_EQ(ae->Msg, "upstream d");
}

TEST(APIRedirects, AuthorizationOnlyToTheSameHost) {
  TestServer server;
  std::string location;
  // Captures location by reference, so each case below redirects the same route to a new target.
  server.http().Get("/v1/me", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", location);
  });
  server.http().Get("/v1/elsewhere", [&](const httplib::Request& req, httplib::Response& res) {
    // Echoes the header into the answer, so that the caller sees in out what the redirect target
    // received.
    Json j{{"auth", req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>"}};
    res.set_content(j.dump(), "application/json");
  });
  server.start();
  ScopedEnv env;
  env.set("KIV_API_BASE", server.base());
  // The same server under another name is another host.
  struct Case {
    std::string location;
    std::string want;
  } cases[] = {
      {server.base() + "/v1/elsewhere", "Bearer tok"},
      {"/v1/elsewhere", "Bearer tok"},
      {server.base("localhost") + "/v1/elsewhere", "<none>"},
  };
  for (const auto& c : cases) {
    location = c.location;
    Json out;
    Error err = api("GET", "/v1/me", nullptr, &out, "tok");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out["auth"], c.want) << c.location;
  }
}

TEST(APIBase, DefaultAndUnparsable) {
  ScopedEnv env;
  env.set("KIV_API_BASE", "");
  EXPECT_EQ(apiBase(), "http://127.0.0.1:8080");
  env.set("KIV_API_BASE", "://nope");
  // No server is needed: the URL fails to parse before a request is built.
  Error err = api("GET", "/v1/me", nullptr, nullptr, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "parse \"://nope\": missing protocol scheme");
}

}  // namespace
}  // namespace kiv
