/*
 * Routes each text to the writer held for its stream. The two writers and the JSON flag are
 * process-wide and unlocked, so set them before other threads print.
 */
#include "base/print.h"

#include <string>

namespace kiv {
namespace {

void runtimeWrite(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

streamWriter gOutWriter = runtimeWrite;
streamWriter gErrWriter = runtimeWrite;
bool gJSONMode = false;

}  // namespace

// Every stream other than stderr selects the standard output writer.
void setStreamWriter(std::FILE* stream, streamWriter writer) {
  (stream == stderr ? gErrWriter : gOutWriter) = writer;
}

void writeStream(std::FILE* stream, std::string_view text) {
  if (stream == stderr) {
    gErrWriter(stream, text);
  } else if (stream == stdout) {
    gOutWriter(stream, text);
  } else {
    runtimeWrite(stream, text);
  }
}

void printOut(std::string_view text) { writeStream(gJSONMode ? stderr : stdout, text); }

void enterJSONMode() { gJSONMode = true; }

bool inJSONMode() { return gJSONMode; }

// The newline joins a copy first, so object and line end reach the writer in one call.
void printJSON(std::string_view encoded) {
  std::string text(encoded);
  text += '\n';
  writeStream(stdout, text);
}

void printErr(std::string_view text) { writeStream(stderr, text); }

}  // namespace kiv
