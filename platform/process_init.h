// Start-up of the process's text streams and arguments. main calls
// initProcess first, before it reads an argument or writes a byte.
#pragma once

namespace kiv::platform {

// On Windows: replaces argc and argv by the arguments of the wide command
// line converted to UTF-8 (the C runtime's own argv is in the ANSI code
// page and loses every character outside it); switches standard input,
// output and error to binary mode, so that "\n" is written as one byte and
// not as "\r\n"; and, when the process has a console, sets its input and
// output code pages to UTF-8 for the life of the process (the previous
// ones are restored at exit); and gives each standard stream that is a
// console a writer (base/print.h) that converts the UTF-8 text to UTF-16
// and writes it with WriteConsoleW. Elsewhere it changes nothing: POSIX
// arguments and streams are bytes already.
void initProcess(int& argc, char**& argv);

}  // namespace kiv::platform
