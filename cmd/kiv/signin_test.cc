/*
 * Runs the sign-in commands against a local HTTP server and compares what they print, send and
 * store. The fixture's handlers record requests in members and take some answers from others, so a
 * test sets init_, script_ or me_ first, runs a command, then checks what was recorded.
 * KIV_API_BASE points the commands at that server and XDG_CONFIG_HOME at a temporary folder, which
 * keeps the user's own sign-in out of the tests. The device flow runs on a simulated clock, so its
 * waits take no real time.
 */
#include "cmd/kiv/signin.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "cmd/kiv/api.h"
#include "cmd/kiv/creds.h"
#include "net/test_server.h"
#include "platform/fs.h"

namespace kiv {
namespace {

using net::testing::ScopedEnv;
using net::testing::TestServer;

// The successful answer of both the login and the token endpoint. decodeAuthResp does not read the
// id in user, so the extra field must do no harm.
const char* kAuth = R"({"access_token":"acc-1","refresh_token":"ref-1",
  "access_expires_at":"2026-01-01T00:00:00Z","refresh_expires_at":"2026-02-01T00:00:00Z",
  "user":{"username":"ann","id":"u1"}})";

// The sign-in endpoints, scripted per test, and a fresh configuration
// folder.
class SigninTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.http();
    s.Post("/v1/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
      loginBody_ = req.body;
      // Only the password "right" signs in; a body without a password reads as "" and gets the
      // 401.
      if (parseJson(req.body)->value("password", "") == "right") return res.set_content(kAuth, "application/json");
      res.status = 401;
      res.set_content(R"({"error":{"code":"invalid_credentials","message":"wrong email or password"}})",
                      "application/json");
    });
    s.Post("/v1/auth/device/init", [this](const httplib::Request& req, httplib::Response& res) {
      initBody_ = req.body;
      res.set_content(init_.dump(), "application/json");
    });
    s.Post("/v1/auth/device/token", [this](const httplib::Request& req, httplib::Response& res) {
      polls_++;
      pollBody_ = req.body;
      // An empty script approves, so a test lists only the answers that come before success.
      if (script_.empty()) return res.set_content(kAuth, "application/json");
      auto [status, body] = script_.front();
      script_.pop_front();
      res.status = status;
      res.set_content(body, "application/json");
    });
    s.Post("/v1/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
      logoutBody_ = req.body;
      res.status = 204;
    });
    s.Get("/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
      meAuth_ = req.get_header_value("Authorization");
      res.set_content(me_, "application/json");
    });
    server_.start();

    auto dir = platform::makeTempDir("", "kiv-signin-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    env_.set("XDG_CONFIG_HOME", dir_);
    // Removed so that a token in the environment of the test run cannot take the place of the
    // stored sign-in.
    env_.set("KIV_TOKEN", std::nullopt);
    env_.set("KIV_API_BASE", server_.base());
    path_ = dir_ + "/kiv/credentials.json";
    // The handler dumps init_ at request time, so a test can still change these values after the
    // server has started. The interval of 2 differs from the default of 5, so the recorded sleeps
    // show which one was used.
    init_ = {{"device_code", "dev-1"}, {"user_code", "ABCD-EFGH"},
             {"verification_uri", "http://portal/device"},
             {"verification_uri_complete", "http://portal/device?code=ABCD-EFGH"},
             {"expires_in", 600}, {"interval", 2}};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A device flow with a clock that moves 1 ms per reading and by every
  // sleep; returns the error and records the sleeps and stdout.
  Error runDevice(bool browserOpens = false) {
    // The fixed start, 1700000000 seconds in nanoseconds, makes runs repeatable. sleeps_ is not
    // cleared here, so a test that runs several flows has to clear it.
    clock_ = 1'700'000'000LL * 1'000'000'000;
    // The 1 ms step per reading matters for expires_in 0: the deadline equals the first reading
    // and the second is 1000000 ns later, so the strict comparison in cmdLoginDevice ends the
    // flow.
    deviceEnv env{
        .now = [this] { return timeFromUnixNanos(clock_ += 1'000'000); },
        .sleep = [this](std::chrono::seconds d) {
          sleeps_.push_back(d.count());
          clock_ += d.count() * 1'000'000'000;
        },
        .openBrowser = [this, browserOpens](const std::string& url) -> Error {
          opened_ = url;
          return browserOpens ? Error() : newError("no browser");
        },
    };
    ::testing::internal::CaptureStdout();
    Error err = cmdLoginDevice(env);
    out_ = ::testing::internal::GetCapturedStdout();
    return err;
  }

  // A file that cannot be opened gives an empty string, not a failure, so a caller should also
  // check for expected content.
  std::string fileContent() {
    std::ifstream f(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  TestServer server_;
  ScopedEnv env_;
  std::string dir_, path_;
  Json init_;
  std::deque<std::pair<int, std::string>> script_;
  std::string me_ = "{}";
  int polls_ = 0;
  std::string loginBody_, initBody_, pollBody_, logoutBody_, meAuth_, opened_, out_;
  int64_t clock_ = 0;
  std::vector<int64_t> sleeps_;
};

// Without a message the body is plain text such as "plain 503", which exercises the error text
// taken from the body itself. A message is pasted into the JSON unescaped, so it must hold no
// quote or backslash.
std::pair<int, std::string> answer(int status, const std::string& message = "") {
  if (message.empty()) return {status, "plain " + std::to_string(status)};
  return {status, R"({"error":{"code":"x","message":")" + message + R"("}})"};
}

TEST_F(SigninTest, DeviceFlowApproved) {
  // Two pending answers, then approval from the empty script: three polls with two sleeps of 2
  // seconds between them.
  script_ = {answer(401), answer(401)};
  ASSERT_FALSE(runDevice(true));
  EXPECT_EQ(out_,
            "Open this URL in a browser where you're already signed in:\n\n"
            "  http://portal/device?code=ABCD-EFGH\n\n"
            "Or enter this code at http://portal/device:\n\n"
            "  ABCD-EFGH\n\n"
            "(opened in your default browser)\n\n"
            "Waiting for approval (expires in 600s)…\n"
            "Logged in as ann. Tokens stored.\n");
  EXPECT_EQ(initBody_, "{}");
  EXPECT_EQ(pollBody_, R"({"device_code":"dev-1"})");
  EXPECT_EQ(opened_, "http://portal/device?code=ABCD-EFGH");
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{2, 2}));
  auto c = loadCreds();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AccessToken, "acc-1");
  EXPECT_EQ(c->RefreshToken, "ref-1");
  EXPECT_EQ(c->Username, "ann");
  EXPECT_EQ(c->APIBase, server_.base());
}

TEST_F(SigninTest, DeviceFlowCounters) {
  auto repeat = [](int n, std::pair<int, std::string> a) { return std::deque<std::pair<int, std::string>>(n, a); };
  auto concat = [](std::initializer_list<std::deque<std::pair<int, std::string>>> parts) {
    std::deque<std::pair<int, std::string>> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // The field sleep is the length expected of each pause; 0 is used where the flow ends before any
  // pause. In the reset case 5 failures, 1 pending answer and 5 more failures lead to approval on
  // poll 12; without the reset the sixth 503 would end the flow on poll 7. The far expiry is a
  // number of seconds whose nanoseconds do not fit int64_t unless it is clamped first.
  struct Case {
    const char* name;
    int64_t interval, expiresIn;
    std::deque<std::pair<int, std::string>> script;
    std::string err;  // "" for success
    int polls;
    int64_t sleep;
  } cases[] = {
      {"interval 0 means 5 seconds", 0, 600, {answer(401)}, "", 2, 5},
      {"expiry 0 ends at the first pending answer", 2, 0, {answer(401)}, "device code expired before approval", 1, 0},
      {"a pending answer resets the count", 2, 600,
       concat({repeat(5, answer(503)), {answer(401)}, repeat(5, answer(503))}), "", 12, 2},
      {"the sixth transient failure ends the flow", 2, 600, repeat(6, answer(503, "maintenance")),
       "device token: too many transient errors (maintenance)", 6, 2},
      {"the body stands in for a missing message", 2, 600, repeat(6, answer(503)),
       "device token: too many transient errors (plain 503)", 6, 2},
      {"429 is transient and keeps the interval", 3, 600, concat({repeat(5, answer(429)), {answer(200, "")}}), "", 6,
       3},
      {"400 is a refusal", 2, 600, {answer(400, "access denied")}, "device token: access denied", 1, 0},
      {"a far expiry does not wrap around", 2, INT64_MAX / 2, {answer(401)}, "", 2, 2},
      {"410 is an expired code", 2, 600, {answer(401), answer(410, "gone")},
       "device code expired or already used; run `kiv login --device` again", 2, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    init_["interval"] = c.interval;
    init_["expires_in"] = c.expiresIn;
    script_ = c.script;
    if (!script_.empty() && script_.back().first == 200) script_.pop_back();  // the default answer approves
    // The cases share one fixture, so the counter, the sleeps and the credentials file of the
    // previous case are cleared. Otherwise an old file could satisfy the exists check at the end.
    polls_ = 0;
    sleeps_.clear();
    std::filesystem::remove(path_);
    Error err = runDevice();
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(polls_, c.polls);
    // The browser of runDevice fails by default, which must neither end the flow nor print this
    // line.
    EXPECT_EQ(out_.find("(opened in your default browser)"), std::string::npos);
    for (int64_t s : sleeps_) EXPECT_EQ(s, c.sleep);
    // Credentials are expected exactly when the flow succeeded, so a failed flow must leave no
    // file behind.
    EXPECT_EQ(std::filesystem::exists(path_), c.err.empty());
  }
}

TEST_F(SigninTest, DeviceInitFailure) {
  // Nothing is expected to listen on port 1 of the loopback address, so the request fails. Only
  // the start of the message is compared, because the rest describes the connection failure and
  // can differ between systems.
  env_.set("KIV_API_BASE", "http://127.0.0.1:1");
  Error err = runDevice();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("device init: POST http://127.0.0.1:1/v1/auth/device/init: "))
      << err.message();
}

TEST_F(SigninTest, PasswordLogin) {
  std::ofstream(dir_ + "/marker");  // keeps the folder when the file is missing
  ::testing::internal::CaptureStdout();
  // Covers two spellings: two dashes with a separate value, and one dash with an equals sign. With
  // both values given there is no prompt, so the output is the final line alone.
  Error err = cmdLogin({"--email", "ann@example.com", "-password=right"});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out, "Logged in as ann. Tokens stored.\n");
  EXPECT_EQ(loginBody_, R"({"email":"ann@example.com","password":"right"})");
  // The whole file is kept for the later comparison, so a refused login that changed any byte of
  // it would be noticed.
  std::string before = fileContent();
  EXPECT_NE(before.find("\"access_token\": \"acc-1\""), std::string::npos);

  // A refused login leaves the stored sign-in as it was.
  ::testing::internal::CaptureStdout();
  err = cmdLogin({"-email", "ann@example.com", "-password", "wrong"});
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "HTTP 401 invalid_credentials: wrong email or password");
  EXPECT_EQ(out, "");
  EXPECT_EQ(fileContent(), before);
}

TEST_F(SigninTest, LogoutAndWhoami) {
  creds c;
  c.AccessToken = "acc-9";
  c.RefreshToken = "ref-9";
  // The stored base differs from KIV_API_BASE only by the final slash and must count as the same
  // server; otherwise the first logout below would leave the sign-in in place.
  c.APIBase = server_.base() + "/";
  ASSERT_FALSE(saveCreds(c));

  // The second team spells its keys in another letter case; its output line shows that field names
  // match regardless of case.
  me_ = R"({"username":"ann","email":"ann@example.com","is_developer":true,
    "teams":[{"slug":"acme","name":"Acme Games","role":"owner"},{"SLUG":"b","Name":"B","ROLE":"member"}]})";
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(cmdWhoami({"ignored"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Username:     ann\n"
            "Email:        ann@example.com\n"
            "Developer:    true\n"
            "API base:     " + server_.base() + "\n"
            "Teams:\n"
            "  - Acme Games (acme) [owner]\n"
            "  - B (b) [member]\n");
  EXPECT_EQ(meAuth_, "Bearer acc-9");

  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(cmdLogout({}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Logged out.\n");
  EXPECT_EQ(logoutBody_, R"({"refresh_token":"ref-9"})");
  EXPECT_FALSE(std::filesystem::exists(path_));

  ::testing::internal::CaptureStdout();
  // The file is already gone, and a repeated logout must still succeed.
  ASSERT_FALSE(cmdLogout({}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Already logged out.\n");

  // A team token: whoami shows the endpoint base, logout still clears a file
  // even when the server is unreachable.
  me_ = R"({"username":"ci","email":"","is_developer":false,"teams":[]})";
  // No credentials file exists at this point, so whoami can only succeed with the token from
  // KIV_TOKEN. The empty teams array must print as (none).
  env_.set("KIV_TOKEN", "team-tok");
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(cmdWhoami({}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Username:     ci\nEmail:        \nDeveloper:    false\nAPI base:     " + server_.base() +
                "\nTeams:\n  (none)\n");
  ASSERT_FALSE(saveCreds(c));
  env_.set("KIV_API_BASE", "http://127.0.0.1:1");
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(cmdLogout({}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Logged out.\n");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST(OpenBrowser, OnlyWebAddresses) {
  // One input each for an option, a local file, a script scheme and a web scheme without a host.
  // They are refused before platform::openURL is reached, so the test starts no browser.
  for (const char* url : {"--help", "file:///etc/passwd", "javascript:alert(1)", "http://"}) {
    Error err = openBrowser(url);
    ASSERT_TRUE(err) << url;
    // The text is checked because an error alone could also come from an opener that failed to
    // start.
    EXPECT_NE(err.message().find("not an http or https URL"), std::string::npos);
  }
}

}  // namespace
}  // namespace kiv
