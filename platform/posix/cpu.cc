// POSIX backend of platform/cpu.h.
#include <sched.h>

#include <thread>

#include "platform/cpu.h"

namespace kiv::platform {

int usableThreads() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Reached when the affinity call fails, as when the kernel's mask is larger than cpu_set_t; 0
  // here means unknown.
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? int(hw) : 1;
}

}  // namespace kiv::platform
