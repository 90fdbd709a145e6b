/*
 * Answers the Wine question with a constant false on POSIX.
 */
#include "platform/host.h"

namespace kiv::platform {

bool runningUnderWine() { return false; }

}  // namespace kiv::platform
