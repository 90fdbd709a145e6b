// Windows backend of platform/cpu.h.
#include <windows.h>

#include <bit>
#include <thread>

#include "platform/cpu.h"

namespace kiv::platform {

// Counts the processors this process may run on from its affinity mask, else takes the hardware
// count, and returns at least 1.
int usableThreads() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
    return std::popcount(static_cast<uint64_t>(process));
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? int(hw) : 1;
}

}  // namespace kiv::platform
