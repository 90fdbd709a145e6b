/*
 * Tells whether standard error is connected to a terminal, as isatty reports.
 */
#include <unistd.h>

#include "publish/terminal.h"

namespace kiv {

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace kiv
