/*
 * Shares one atomic counter between the caller and its helper threads, so a worker that draws
 * short tasks takes more of them.
 */
#include "internal/vuduz/pool.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kiv::vuduz {

int threadCount(int requested) {
  if (requested > 0) return requested;
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? static_cast<int>(hw) : 1;
}

void parallelFor(size_t count, int threads, const std::function<void(size_t)>& task) {
  size_t workers = std::min<size_t>(static_cast<size_t>(threadCount(threads)), count);
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto loop = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i);
  };
  // Declared after next and loop, so its destructor joins the threads while both still exist.
  std::vector<std::jthread> pool;
  pool.reserve(workers - 1);
  for (size_t t = 1; t < workers; ++t) pool.emplace_back(loop);
  loop();
}

}  // namespace kiv::vuduz
