/*
 * Gives main a start-up call that does nothing on POSIX.
 */
#include "platform/process_init.h"

namespace kiv::platform {

void initProcess(int&, char**&) {}

}  // namespace kiv::platform
