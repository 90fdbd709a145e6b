// Result and progress lines on standard output; notes, warnings and the
// conflict box on standard error. Every text the program writes to a
// standard stream goes through writeStream, so that a stream can be given
// a writer of its own (the Windows console's).
#pragma once

#include <cstdio>
#include <string_view>

namespace kiv {

// Writes text to standard output and flushes it, so that a line announcing
// a long step is on screen before the step starts.
void printOut(std::string_view text);
// Writes text to standard error (unbuffered there).
void printErr(std::string_view text);

// The --json form of a command: standard output carries one JSON object
// and nothing else. After enterJSONMode, printOut sends its text (progress,
// the text form of results) to standard error; printJSON writes the
// object's text (encodeIndent of base/json.h) and a newline to standard
// output.
void enterJSONMode();
// The help text of every command's "json" flag.
inline constexpr const char* jsonFlagHelp =
    "print the result as one JSON object on standard output (progress goes to standard error)";
bool inJSONMode();
void printJSON(std::string_view encoded);

// Writes text to stream (stdout or stderr) and flushes it, through the
// stream's writer.
void writeStream(std::FILE* stream, std::string_view text);

// What writes a stream's text. The default writes through the C runtime;
// initProcess (platform/process_init.h) sets another for a standard stream
// that is a Windows console. Set before the first write, never changed
// after.
using streamWriter = void (*)(std::FILE* stream, std::string_view text);
void setStreamWriter(std::FILE* stream, streamWriter writer);

}  // namespace kiv
