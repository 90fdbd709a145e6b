#include "base/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace kiv {
namespace {

TEST(WorkPool, RunsEveryTaskAheadOnesFirst) {
  // One thread: the caller runs the tasks inside waitUntil, in order.
  WorkPool one(1);
  std::string order;
  one.submit([&] { order += 'a'; });
  one.submit([&] { order += 'b'; });
  one.submitAhead([&] { order += 'X'; });
  one.waitUntil([&] { return order.size() == 3; });
  EXPECT_EQ(order, "Xab");

  // Workers: the caller only waits, and sees every task's result.
  for (int threads : {2, 8}) {
    WorkPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    std::atomic<int> done{0};
    long sums[100] = {};
    for (int i = 0; i < 100; i++) {
      pool.submit([&, i] {
        for (int k = 0; k <= i; k++) sums[i] += k;
        done.fetch_add(1, std::memory_order_release);
      });
    }
    pool.waitUntil([&] { return done.load(std::memory_order_acquire) == 100; });
    for (int i = 0; i < 100; i++) EXPECT_EQ(sums[i], i * (i + 1) / 2);
  }
}

TEST(WorkPool, DestroyingDropsTasksNotStarted) {
  std::atomic<int> ran{0};
  {
    WorkPool one(1);  // no workers: nothing runs unless waited for
    one.submit([&] { ran++; });
  }
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace kiv
