// Shell completion scripts, written from the command table and the
// commands' own flag declarations, so that they never drift from what the
// commands accept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace kiv {

// A command as completion sees it: its name, a one-line summary, its flags
// and its subcommands (the root's subcommands are kiv's commands).
struct commandInfo {
  std::string name;
  std::string summary;
  std::vector<flagInfo> flags;
  std::vector<commandInfo> subcommands;
};

// The shells there are scripts for, as `kiv completion` names them.
inline constexpr std::string_view completionShells[] = {"bash", "zsh", "fish", "powershell"};

// The completion script for shell, for the program root.name: commands in
// the first word, subcommands in the second, flags ("--name") of the
// command or subcommand after that when the word starts with "-", and file
// names otherwise. Error: "unknown shell %q (want bash/zsh/fish/powershell)".
Result<std::string> completionScript(std::string_view shell, const commandInfo& root);

}  // namespace kiv
