// A fork-join pool for the data-parallel kernels of one operation (hashing
// files, compressing independent chunks). The operation owns the pool: its
// threads start with it and are joined when it is destroyed, so nothing runs
// in the background once the operation has returned.
//
// Tasks run in the order they were submitted, on whichever thread is free;
// their results must not depend on which thread ran them. A waiting caller
// runs queued tasks itself, so a pool of one thread (no workers) runs
// everything on the caller's thread, inside wait().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv {

class WorkPool {
 public:
  // threads counts the caller's thread: threads - 1 workers are started
  // (none for 1 or less).
  explicit WorkPool(int threads);
  // Drops the tasks that have not started and joins the workers. Whatever a
  // task touches must outlive the pool or be owned by the task.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void submit(std::function<void()> task);
  // Runs queued tasks on this thread, or sleeps until a task finishes, until
  // done() holds. done() is evaluated with the pool's lock held; the tasks
  // publish their results before their completion is noticed.
  void waitUntil(const std::function<bool()>& done);
  int threads() const { return static_cast<int>(workers_.size()) + 1; }

 private:
  void work();

  std::mutex mu_;
  std::condition_variable queued_;    // a task was queued, or the pool stops
  std::condition_variable finished_;  // a task finished
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kiv
