// Starting other programs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kiv::platform {

// Starts program with args (args[0] is the first argument, not the program
// name) and returns without waiting for it. The child gets no standard
// streams (they are connected to the null device). A program name without a
// separator is looked up on PATH. The error is that of starting the process
// (for example a program that does not exist).
Error startDetached(const std::string& program, const std::vector<std::string>& args);

// Opens url with the user's default handler, without waiting: on Windows
// "rundll32" "url.dll,FileProtocolHandler" URL, on Linux "xdg-open" URL
// when it is on PATH (an error when it is not).
Error openURL(const std::string& url);

// The full path of program as PATH finds it, or nullopt.
std::optional<std::string> findExecutable(const std::string& program);

// What a finished child process did.
struct ProcessResult {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  int status = -1;  // exit status; 128+N when killed by signal N
};

// Runs program with args and waits for it, feeding input to its standard
// input and capturing standard output and standard error. env, when given,
// replaces the whole environment ("NAME=value" entries). For tests and
// tools; the program itself never waits for children.
Result<ProcessResult> runCaptured(const std::string& program, const std::vector<std::string>& args,
                                  const std::optional<std::vector<std::string>>& env,
                                  const std::string& input);

}  // namespace kiv::platform
