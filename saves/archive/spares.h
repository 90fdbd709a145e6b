// Objects kept for reuse by the threads of one operation: a buffer or a
// compressor set up once and taken again costs less than a new one.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace kiv {

template <class T>
class Spares {
 public:
  // A spare, or a default-constructed T when there is none.
  T take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return T{};
    T t = std::move(free_.back());
    free_.pop_back();
    return t;
  }
  void give(T t) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(t));
  }

 private:
  std::mutex mu_;
  std::vector<T> free_;
};

}  // namespace kiv
