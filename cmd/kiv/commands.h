// The command handlers that the entry point dispatches to. Each takes the
// arguments after its command (or subcommand) name and returns an error;
// only flag parsers in exit mode end the process themselves.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kiv {

using Args = std::vector<std::string>;
using Handler = Error (*)(const Args& args);

// The saves subcommands, in saves/sync (status, push, pull, config) and
// saves/account (switch-account, forget, backups, restore-backup). (push, sign, verify, patch and
// apply are publish/'s.)
Error savesStatus(const Args& args);
Error savesPush(const Args& args);
Error savesPull(const Args& args);
Error savesConfig(const Args& args);
Error savesSwitchAccount(const Args& args);
Error savesForget(const Args& args);
Error savesBackups(const Args& args);
Error savesRestoreBackup(const Args& args);

// kiv saves SUBCOMMAND ...
Error cmdSaves(const Args& args);

}  // namespace kiv
