// Signing in, out and asking who is signed in, against the local platform
// server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs.h"
#include "tests/e2e/run_kiv.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {
namespace {

class SigninE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testing::DevServer::startSeeded(testing::demoSeed());
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    home_.set("KIV_API_BASE", server_->baseURL());
    credsPath_ = home_.configDir() + "/kiv/credentials.json";
  }

  std::string credsFile() {
    std::ifstream f(credsPath_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::unique_ptr<testing::DevServer> server_;
  KivHome home_;
  std::string credsPath_;
};

TEST_F(SigninE2E, PasswordLoginWhoamiLogout) {
  // A wrong password stores nothing.
  KivRun r = home_.run({"login", "--email", "alice@example.com", "--password", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: HTTP 401 ")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(credsPath_));

  r = home_.run({"login", "--password", "alice-password"}, "  alice@example.com \n");
  EXPECT_EQ(r.out, "Email: Logged in as alice. Tokens stored.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  auto info = platform::stat(credsPath_);
  ASSERT_TRUE(info);
  // Only the owner may read it: by its permission bits on Linux; on Windows
  // by the access list of the user's own APPDATA folder, which a test under
  // Wine can't see (Wine gives its files the Unix default bits).
  if (!kivIsWindows()) {
    EXPECT_EQ(info->perm, 0600u);
  }
  std::string stored = credsFile();
  auto j = Json::parse(stored);
  std::string token = j["access_token"];
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(j["api_base"], server_->baseURL());

  // A failed login leaves the stored sign-in untouched.
  r = home_.run({"login", "--email", "alice@example.com", "--password", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(credsFile(), stored);

  r = home_.run({"whoami"});
  EXPECT_EQ(r.out,
            "Username:     alice\n"
            "Email:        alice@example.com\n"
            "Developer:    true\n"
            "API base:     " + server_->baseURL() + "\n"
            "Teams:\n"
            "  - Studio (studio) [owner]\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find(token), std::string::npos);

  r = home_.run({"logout"});
  EXPECT_EQ(r.out, "Logged out.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(std::filesystem::exists(credsPath_));
  r = home_.run({"whoami"});
  EXPECT_EQ(r.err, "error: no stored credentials \xE2\x80\x94 run `kiv login` first\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(SigninE2E, ExpiredSignInSaysHowToSignInAgain) {
  ASSERT_TRUE(succeeded(home_.run({"login", "--email", "alice@example.com", "--password", "alice-password"})));
  ASSERT_TRUE(server_->control().expireAccessTokens("alice"));
  KivRun r = home_.run({"whoami"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: HTTP 401 ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nyour sign-in has expired or was revoked; run `kiv login` to sign in again\n"))
      << r.err;
}

TEST_F(SigninE2E, TeamTokenNeedsNoFile) {
  home_.set("KIV_TOKEN", "kiv_tt_studio_test_token");
  KivRun r = home_.run({"whoami"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("API base:     " + server_->baseURL() + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("kiv_tt_studio_test_token"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(credsPath_));
}

TEST_F(SigninE2E, DeviceFlowApprovedInTheBrowser) {
  auto& ctl = server_->control();
  ASSERT_TRUE(ctl.settings({{"device_interval", 1}}));
  // The "browser": approves the code as soon as kiv has asked for one.
  std::atomic<bool> done{false};
  std::thread approver([&] {
    while (!done) {
      if (auto a = ctl.approveDevice("alice"); a) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // No xdg-open: nothing is opened. Windows starts its handler from the
  // system folder, whatever PATH says.
  home_.set("PATH", "/nonexistent");
  KivRun r = home_.run({"login", "--device"});
  done = true;
  approver.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Open this URL in a browser where you're already signed in:\n\n  ")) << r.out;
  EXPECT_NE(r.out.find("Waiting for approval (expires in "), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("s)\xE2\x80\xA6\nLogged in as alice. Tokens stored.\n")) << r.out;
  EXPECT_EQ(r.out.find("(opened in your default browser)") != std::string::npos, kivIsWindows()) << r.out;
  EXPECT_TRUE(std::filesystem::exists(credsPath_));
}

}  // namespace
}  // namespace kiv::e2e
