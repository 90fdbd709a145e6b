#include "saves/account/question.h"

#include <cstdio>

#include "base/format.h"
#include "base/unicode_lower.h"

namespace kiv {
namespace {

// One byte at a time through stdio, so that the answer is all this reads
// of standard input.
Result<size_t> readStandardInput(std::span<char> buf) {
  size_t n = 0;
  while (n < buf.size()) {
    int c = std::fgetc(stdin);
    if (c == EOF) {
      if (std::ferror(stdin)) return fail(newError("read standard input"));
      break;
    }
    buf[n++] = char(c);
    if (c == '\n') break;
  }
  return n;
}

}  // namespace

localfs::Reader questionInput = readStandardInput;

bool confirmed() {
  std::fflush(stdout);  // the question is on screen before the wait
  std::string line;
  char buf[maxAnswerBytes];
  while (line.size() < maxAnswerBytes && (line.empty() || line.back() != '\n')) {
    auto n = questionInput(std::span<char>(buf, maxAnswerBytes - line.size()));
    if (!n) return false;
    if (*n == 0) break;
    line.append(buf, *n);
  }
  if (size_t nl = line.find('\n'); nl != std::string::npos) line.resize(nl + 1);
  else if (line.size() >= maxAnswerBytes) return false;
  std::string answer = unicodeLower(trimWhiteSpace(line));
  return answer == "y" || answer == "yes";
}

}  // namespace kiv
