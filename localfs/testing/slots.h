// Restores a replaceable operation slot when a test ends.
#pragma once

namespace kiv::localfs::testing {

template <class T>
struct SlotGuard {
  T& slot;
  T saved;
  explicit SlotGuard(T& s) : slot(s), saved(s) {}
  ~SlotGuard() { slot = saved; }
};

}  // namespace kiv::localfs::testing
