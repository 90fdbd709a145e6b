// Two real sync sessions in two processes against the local platform
// server: a session of another app waits for the machine-wide sync lock,
// says so once, and opens when the first session ends; a second session of
// the same app gives up after the app lock's wait without a word.
#include <gtest/gtest.h>

#include <chrono>

#include "localfs/testing/child.h"
#include "localfs/testing/env.h"
#include "localfs/testing/tempdir.h"
#include "tests/support/devserver_fixture.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using localfs::testing::Child;
using localfs::testing::ScopedEnv;
using localfs::testing::TempDir;

class SyncSessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testing::DevServer::startSeeded(
        testing::demoSeedWithApp("other-game", "Other", "{APPDATA}/Other/**", "{HOME}/other/**"));
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    // The helpers inherit the test's environment.
    env_.set("KIV_API_BASE", server_->baseURL());
    env_.set("KIV_TOKEN", "kiv_tt_studio_test_token");
  }
  // The helper opening a session of slug in the test's lock folder.
  std::unique_ptr<Child> open(const std::string& slug, const std::string& holdMs) {
    return std::make_unique<Child>(KIV_SYNC_HELPER, std::vector<std::string>{"open", locks_.path(), slug, holdMs});
  }
  // Waits until the first session holds its locks: its metadata request
  // comes after both.
  void awaitOpened(const std::string& slug) {
    auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto reqs = server_->control().requests();
      ASSERT_TRUE(reqs) << reqs.error().message();
      for (const Json& r : (*reqs)["requests"]) {
        if (r["path"] == "/v1/apps/" + slug + "/saves/metadata") return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the first session never opened";
      std::this_thread::sleep_for(5ms);
    }
  }

  std::unique_ptr<testing::DevServer> server_;
  ScopedEnv env_;
  TempDir locks_;
};

TEST_F(SyncSessionE2E, AnotherAppWaitsOnceAndOpensAfterTheFirst) {
  auto first = open("demo-game", "1500");
  awaitOpened("demo-game");
  auto second = open("other-game", "0");
  platform::ProcessResult a = first->wait(), b = second->wait();
  EXPECT_EQ(a.out, "opened\n");
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(b.out, "opened\n");
  EXPECT_EQ(b.err, "waiting for another kiv save sync to finish…\n");
  EXPECT_EQ(b.status, 0);
  EXPECT_GE(second->took(), 1s);
}

TEST_F(SyncSessionE2E, SameAppGivesUpSilentlyAfterFiveSeconds) {
  auto first = open("demo-game", "12000");
  awaitOpened("demo-game");
  // Another spelling of the slug is the same app.
  auto second = open("Demo-Game", "0");
  platform::ProcessResult b = second->wait();
  EXPECT_EQ(b.out, "");
  EXPECT_EQ(b.err, "error: a sync or update for this app is already running\n");
  EXPECT_EQ(b.status, 1);
  EXPECT_GE(second->took(), 5s);
  EXPECT_LT(second->took(), 11s);
  EXPECT_EQ(first->wait().out, "opened\n");
}

}  // namespace
}  // namespace kiv
