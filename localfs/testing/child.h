// Another process for the cross-process tests, run on a thread of the test
// so that the test can act while the process runs.
//
//   Child holder(KIV_LOCALFS_HELPER, {"hold", dir, "_sync.lock", "500", ready});
//   awaitReady(ready);
//   ... act while the lock is held ...
//   EXPECT_EQ(holder.wait().status, 0);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"

namespace kiv::localfs::testing {

class Child {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs program with args in the test's own environment.
  Child(std::string program, std::vector<std::string> args)
      : start_(Clock::now()), thread_([this, program = std::move(program), args = std::move(args)] {
          result_ = platform::runCaptured(program, args, std::nullopt, "");
          took_ = Clock::now() - start_;
        }) {}
  ~Child() {
    if (thread_.joinable()) thread_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the process and returns what it did.
  platform::ProcessResult wait() {
    thread_.join();
    EXPECT_TRUE(result_) << result_.error().message();
    return result_ ? *result_ : platform::ProcessResult{};
  }
  // How long the process ran (after wait()).
  Clock::duration took() const { return took_; }

 private:
  Clock::time_point start_;
  Clock::duration took_{};
  Result<platform::ProcessResult> result_;
  std::thread thread_;
};

// Waits (at most 20 seconds) until the child has created its ready file.
inline void awaitReady(const std::string& ready) {
  auto until = Child::Clock::now() + std::chrono::seconds(20);
  while (!platform::lstat(ready)) {
    ASSERT_LT(Child::Clock::now(), until) << "the helper never took its lock";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kiv::localfs::testing
