// kiv saves push, pull, sync and run while a game runs and around it:
// two computers of one player against the local platform server.
#include <gtest/gtest.h>

#include <filesystem>

#include "localfs/locks.h"
#include "tests/e2e/saves_computers.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {
namespace {

class SavesRunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testing::DevServer::startSeeded(testing::demoSeed());
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    a_ = std::make_unique<Computer>(server_->baseURL());
    b_ = std::make_unique<Computer>(server_->baseURL());
  }

  testing::DevServerControl& control() { return server_->control(); }
  std::string cloudSHA() {
    auto save = control().cloudSave(kPlayer, kGame);
    EXPECT_TRUE(save) << save.error().message();
    return save ? save->sha256 : "";
  }

  std::unique_ptr<testing::DevServer> server_;
  std::unique_ptr<Computer> a_, b_;
};

TEST_F(SavesRunE2E, EverySyncRefusesAtOnceWhileTheGameRuns) {
  if (kivIsWindows()) GTEST_SKIP() << "a lock of this Linux process is not seen by Wine's file locks";
  a_->write("slot1.sav", "level 1");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  ASSERT_TRUE(succeeded(b_->kiv({"saves", "pull", kGame})));
  a_->write("slot1.sav", "level 2");
  ASSERT_TRUE(succeeded(a_->kiv({"saves", "push", kGame})));
  const std::string sha = cloudSHA();
  // B's game runs (this process holds its lock, as a game's launcher does)
  // and writes its save meanwhile.
  b_->write("slot1.sav", "b playing");
  const std::string state = b_->stateText();
  for (std::vector<std::string> args : {std::vector<std::string>{"saves", "push", kGame},
                                        {"saves", "push", kGame, "--force"},
                                        {"saves", "pull", kGame},
                                        {"saves", "pull", kGame, "--force"}}) {
    SCOPED_TRACE(args[1] + (args.size() > 3 ? " --force" : ""));
    auto held = localfs::tryLockFileIn(b_->lockDir(), "demo-game.running");
    ASSERT_TRUE(held && *held);
    const auto before = std::chrono::steady_clock::now();
    KivRun r = b_->kiv(args);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4)) << "it waited";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: demo-game is running; sync its saves when it has exited\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(b_->saves()["slot1.sav"], "b playing");
    EXPECT_EQ(b_->stateText(), state);
    EXPECT_EQ(cloudSHA(), sha);
    EXPECT_FALSE(std::filesystem::exists(b_->journalPath()));
  }
}

}  // namespace
}  // namespace kiv::e2e
