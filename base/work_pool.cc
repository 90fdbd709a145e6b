/*
 * Runs queued functions on worker threads, or on the waiting thread when there are none. One mutex
 * guards the queues, the stop flag and the waiter count, and is released while a task runs, so
 * tasks can submit more.
 */
#include "base/work_pool.h"

namespace kiv {

WorkPool::WorkPool(int threads) {
  if (threads <= 1) return;
  // Threads may start working at once; workers_ is declared last, so the members they use already
  // exist.
  for (int i = 0; i < threads; i++) workers_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ahead_.clear();
    queue_.clear();
  }
  queued_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  queued_.notify_one();
}

void WorkPool::submitAhead(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    ahead_.push_back(std::move(task));
  }
  queued_.notify_one();
}

std::function<void()> WorkPool::take() {
  auto& q = ahead_.empty() ? queue_ : ahead_;
  std::function<void()> task = std::move(q.front());
  q.pop_front();
  return task;
}

void WorkPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !ahead_.empty() || !queue_.empty(); });
    if (stopping_) return;
    std::function<void()> task = take();
    lock.unlock();
    task();
    // Retaking the lock before notifying keeps a wakeup from falling between a waiter's done()
    // test and its sleep.
    lock.lock();
    if (waiting_ > 0) finished_.notify_all();
  }
}

void WorkPool::waitUntil(const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  while (!done()) {
    if (!workers_.empty()) {
      waiting_++;
      finished_.wait(lock);
      waiting_--;
      continue;
    }
    // No workers: every queued task runs here, and one always is queued
    // while something is awaited.
    std::function<void()> task = take();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace kiv
