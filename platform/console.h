// The interactive console.
#pragma once

#include <string>

#include "base/error.h"

namespace kiv::platform {

// Reads one line typed at the console with echo switched off, for secrets.
// The line ends at the carriage return (or line feed); a backspace removes
// the last character typed; the line ending is not part of the result.
// Reads standard input, which must be a terminal: otherwise the error is the
// OS's ("inappropriate ioctl for device"). Nothing is printed, not even the
// newline that ends the line: the caller prints its own prompt and newline.
// The terminal's settings are restored on every way out, an interrupt
// included.
Result<std::string> readSecretLine();

// True when standard input is a terminal.
bool stdinIsConsole();

}  // namespace kiv::platform
