// A fork-join pool for the data-parallel kernels of one operation (hashing
// files, compressing independent chunks). The operation owns the pool: its
// threads start with it and are joined when it is destroyed, so nothing runs
// in the background once the operation has returned.
//
// Tasks run in the order they were submitted (those submitted ahead before
// the others), on whichever thread is free; their results must not depend
// on which thread ran them. A pool of one thread has no workers: the
// caller runs the tasks itself, inside waitUntil(). A larger pool has that
// many workers, and its caller only waits, so that the caller's own serial
// work (handing out tasks, joining their results) is never stuck behind a
// long task.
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
  // Starts `threads` workers, or none for 1 or less.
  explicit WorkPool(int threads);
  // Drops the tasks that have not started and joins the workers. Whatever a
  // task touches must outlive the pool or be owned by the task.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void submit(std::function<void()> task);
  // For a task that others wait on: it runs before every ordinary task.
  void submitAhead(std::function<void()> task);
  // Runs queued tasks on this thread, or sleeps until a task finishes, until
  // done() holds. done() is evaluated with the pool's lock held; the tasks
  // publish their results before their completion is noticed.
  void waitUntil(const std::function<bool()>& done);
  // The threads that run tasks (1 when the caller does).
  int threads() const { return workers_.empty() ? 1 : static_cast<int>(workers_.size()); }

 private:
  void work();
  // The next task, ahead ones first. REQUIRES: mu_ held, a task queued.
  std::function<void()> take();

  std::mutex mu_;
  std::condition_variable queued_;    // a task was queued, or the pool stops
  std::condition_variable finished_;  // a task finished
  std::deque<std::function<void()>> ahead_, queue_;
  bool stopping_ = false;
  int waiting_ = 0;  // callers in waitUntil, to be told when a task finishes
  std::vector<std::thread> workers_;
};

}  // namespace kiv
