// The mapped ranges of platform/mapped_file.h, watched for SIGBUS.
// Included only by the POSIX backend.
//
// A file that another process truncates while it is mapped leaves pages
// without bytes behind them, and touching one raises SIGBUS. The bytes
// are read by many threads and by code that knows nothing of files
// (hashing, patch application), so a fault cannot be turned back into an
// error at the place it happened. It ends the command instead, as any
// failed command ends: the handler writes one line naming the file
// ("error: read PATH: file changed while it was read"), removes the
// registered temporary files (platform/interrupt.h) and exits with status
// 1. A fault outside every watched range is not ours: it gets the default
// action.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv::platform::posix {

// Watches [addr, addr + len) for path; the slot to give back, or -1 when
// every slot is taken (a fault there then kills the process as before).
int watchMapping(const void* addr, size_t len, std::string_view path);
// Ends a watch (slot -1 does nothing); call it before unmapping.
void unwatchMapping(int slot);

}  // namespace kiv::platform::posix
