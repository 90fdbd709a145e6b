// The command handlers that the entry point dispatches to. Each takes the
// arguments after its command (or subcommand) name and returns an error;
// only flag parsers in exit mode end the process themselves.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace kiv {

using Args = std::vector<std::string>;
using Handler = Error (*)(const Args& args);

// What a handler returns to end the process with another status than 1
// (the status of a program it ran): the error line of err when err is an
// error, no line when it is success.
struct exitStatusError : ErrorInfo {
  int status;
  Error err;
  exitStatusError(int status_, Error err_) : status(status_), err(std::move(err_)) {}
  std::string message() const override { return err.message(); }
  const Error* cause() const override { return err ? &err : nullptr; }
};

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

// The flags of those that have some, for completion scripts.
std::vector<flagInfo> savesConfigFlags();
std::vector<flagInfo> savesSwitchAccountFlags();
std::vector<flagInfo> savesForgetFlags();
std::vector<flagInfo> savesBackupsFlags();
Error savesSync(const Args& args);
Error savesRun(const Args& args);

// kiv saves SUBCOMMAND ...
Error cmdSaves(const Args& args);

}  // namespace kiv
