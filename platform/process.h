// Starting other programs.
#pragma once

#include <cstdint>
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

// This process's id.
int64_t currentProcessID();
// Whether a process with this id still exists (one that has ended but was
// not yet waited for counts). An id may be reused, so true doesn't prove
// that it is the same process.
bool processExists(int64_t pid);

// The full path of program as PATH finds it, or nullopt.
std::optional<std::string> findExecutable(const std::string& program);

// Why a program could not be started: the name was not found, or it was
// found but can't be run (not executable, a folder, not a program).
enum class StartFailure { notFound, notExecutable };
// "start %s: %s" with the program and the system's reason. Recognised by
// type.
struct startError : ErrorInfo {
  std::string program;
  std::string reason;
  StartFailure why = StartFailure::notFound;
  startError(std::string program_, std::string reason_, StartFailure why_)
      : program(std::move(program_)), reason(std::move(reason_)), why(why_) {}
  std::string message() const override { return "start " + program + ": " + reason; }
};

// Runs program with args as a child attached to this process's console
// and waits for it to end: the child inherits the environment, the
// terminal and the three standard streams, and no other open file of this
// process (so it holds none of this process's locks, and they go when
// this process ends even if the child runs on). A program name without a
// separator is looked up on PATH. The result is the child's exit status
// (128+N when signal N ended it).
//
// While the child runs, on POSIX, SIGTERM and SIGHUP sent to this process
// are sent on to the child, and SIGINT and SIGQUIT don't end this process
// (the terminal sends them to the child, which is in the same process
// group); a signal this process ignores stays ignored in both. On
// Windows the child shares the console and gets its Ctrl-C and Ctrl-Break,
// which don't end this process. The usual handling of those signals comes
// back when the child has ended.
//
// Errors: a startError when it could not be started; "wait %s: %s" when
// waiting failed.
Result<int> runAttached(const std::string& program, const std::vector<std::string>& args);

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
