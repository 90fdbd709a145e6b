// The entry point's work: the command table, the usage text, the error
// line and the exit statuses.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kiv {

// The usage text, with its final newline.
std::string usageText();

// "error: " and the message; for a client-update error (through any
// wrapping) the client-update message alone.
std::string errorLine(const Error& err);

// Ends the process: status 0 for a null error, else the error line (and
// the sign-in hint of signInHint, when there is one) on standard error and
// status 1.
[[noreturn]] void mustExit(const Error& err);

// Runs the command line (args without the program name) and returns the
// exit status, for main.
int runMain(const std::vector<std::string>& args);

}  // namespace kiv
