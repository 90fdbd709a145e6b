#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

// The C runtime's splitting of a command line into argv, written from its
// rules: the program name ends at the first blank or tab outside quotes
// and takes no backslash escapes; then arguments as the header says, with
// "" inside a quoted part giving a literal quote.
std::vector<std::string> splitLikeTheCRuntime(std::string_view line) {
  std::vector<std::string> argv;
  size_t i = 0;
  std::string prog;
  for (bool quoted = false; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); i++) {
    if (line[i] == '"') quoted = !quoted;
    else prog.push_back(line[i]);
  }
  argv.push_back(prog);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i == line.size()) return argv;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') slashes++, i++;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg.push_back('"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i++;
        } else {
          quoted = !quoted;
        }
        i++;
        continue;
      }
      arg.append(slashes, '\\');
      if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
    }
    argv.push_back(arg);
  }
}

TEST(WindowsCommandLine, EveryArgumentComesBackUnchanged) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"\"\"", "\"\\\"\\\"\""},
      {"trailing\\", "trailing\\"},
      {"dir with space\\", "\"dir with space\\\\\""},
      {"C:\\Program Files\\Game\\", "\"C:\\Program Files\\Game\\\\\""},
      {"a\\\\b", "a\\\\b"},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"\\\\\"x y", "\"\\\\\\\\\\\"x y\""},
      {"-windowed=\"1\"", "\"-windowed=\\\"1\\\"\""},
      {"%command%", "%command%"},
      {"&|<>^", "&|<>^"},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},
  };
  std::vector<std::string> args;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted);
    args.push_back(c.arg);
  }
  // All of them on one line, after a program in a folder with a blank.
  const std::string program = "C:\\Games\\My Game\\game.exe";
  std::vector<std::string> want = {program};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(splitLikeTheCRuntime(windowsCommandLine(program, args)), want);
}

}  // namespace
}  // namespace kiv::platform
