#include "platform/command_line.h"

namespace kiv::platform {

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    // Backslashes count only before a quote: there each one is doubled
    // and the quote escaped by one more.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out.push_back(c);
  }
  // The closing quote must stay a quote.
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quoteWindowsArg(program);
  for (const std::string& a : args) line += " " + quoteWindowsArg(a);
  return line;
}

}  // namespace kiv::platform
