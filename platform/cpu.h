// The processors this process may use.
#pragma once

namespace kiv::platform {

// How many threads a data-parallel kernel should use: the processors in
// this process's affinity mask (sched_getaffinity; GetProcessAffinityMask),
// else the hardware's count; at least 1.
int usableThreads();

}  // namespace kiv::platform
