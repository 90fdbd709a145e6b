// Windows command lines as text. A Windows program receives one command
// line, which its C runtime splits into arguments: blanks and tabs
// separate arguments outside quotes; a quote starts or ends a quoted part;
// 2n backslashes before a quote are n backslashes and the quote is a
// quote, 2n+1 of them are n backslashes and a literal quote; backslashes
// not before a quote are themselves. The quoting here gives every argument
// back unchanged under those rules (and under CommandLineToArgvW's, which
// agree on everything written here), so that a program started by this
// one sees exactly the arguments it was given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform {

// arg as one argument of a command line: unchanged when it is not empty
// and holds no blank, tab, line break, vertical tab or quote; otherwise in
// quotes, with the backslashes before each quote (and before the closing
// quote) doubled and each quote escaped.
std::string quoteWindowsArg(std::string_view arg);

// program and args, each quoted, separated by one blank.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace kiv::platform
