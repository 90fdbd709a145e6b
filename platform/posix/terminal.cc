#include <unistd.h>

#include "platform/terminal.h"

namespace kiv::platform {

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace kiv::platform
