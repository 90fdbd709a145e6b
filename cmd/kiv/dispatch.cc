/*
 * Finds the handler for a command line in two constant tables and turns its result into the exit
 * status of the process. runMain answers help and version itself, looks up other names in
 * kCommands and gives the handler's Error to mustExit, which does not return. The saves command
 * repeats the lookup in kSavesCommands and passes its handler's Error back along the same path.
 * The tables also feed the completion scripts through commandTree, whereas usageText is written by
 * hand and has to be changed along with them.
 */
#include "cmd/kiv/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/flags.h"
#include "base/format.h"
#include "base/print.h"
#include "cmd/kiv/api.h"
#include "cmd/kiv/commands.h"
#include "cmd/kiv/completion.h"
#include "cmd/kiv/creds.h"
#include "cmd/kiv/signin.h"
#include "cmd/kiv/version.h"
#include "publish/delta_commands.h"
#include "publish/push.h"
#include "saves/sync/push.h"

namespace kiv {
namespace {


// Declared ahead because of a cycle: kCommands needs its address, while its body reaches kCommands
// through commandTree.
Error cmdCompletion(const Args& args);

// The one flag of the commands that take -json and no flag parser.
std::vector<flagInfo> jsonFlagOnly() { return {{"json", false, jsonFlagHelp}}; }

// A command of the table: its handler, and what completion scripts show of
// it (its summary and, when it has flags, its flag declarations).
struct Command {
  std::string_view name;
  // commandTree also compares this pointer to find the commands that have subcommands.
  Handler handler;
  std::string_view summary = {};
  // A function instead of a list, since a filled vector cannot be part of a constexpr table. Null
  // means that the command declares no flags.
  std::vector<flagInfo> (*flags)() = nullptr;
};

// The order here is the order in which completion scripts list the commands. An entry needs a
// handler; without a flags function it is offered without flags.
constexpr Command kCommands[] = {
    {"login", cmdLogin, "interactive password login, stores JWT", loginFlags},
    {"logout", cmdLogout, "revoke + clear stored token"},
    {"whoami", cmdWhoami, "print current user + teams", jsonFlagOnly},
    {"push", cmdPush, "upload a build for an app", pushFlags},
    {"sign", cmdSign, "write a .dezivi (rolling-hash signature)", signFlags},
    {"verify", cmdVerify, "check FILE matches SIG's recorded sha256"},
    {"patch", cmdPatch, "compute a .zazezadi turning SOURCE into TARGET", patchFlags},
    {"apply", cmdApply, "apply a .zazezadi, producing the target file", applyFlags},
    {"saves", cmdSaves, "cloud saves of one game, and of this computer"},
    {"completion", cmdCompletion, "print a completion script: bash, zsh, fish, powershell"},
};

// Looked up only after the word saves, so names such as push can appear in both tables with
// different handlers.
constexpr Command kSavesCommands[] = {
    {"status", savesStatus, "compare local vs cloud save (in-sync/ahead/conflict)", jsonFlagOnly},
    {"push", savesPush, "upload local saves to the cloud", savesPushFlags},
    {"pull", savesPull, "download cloud saves to local", savesPullFlags},
    {"config", savesConfig, "(publisher) declare where this app keeps saves", savesConfigFlags},
    {"switch-account", savesSwitchAccount, "move this computer's cloud saves to the signed-in account", savesSwitchAccountFlags},
    {"forget", savesForget, "stop tracking the save folders under PATH; deletes nothing", savesForgetFlags},
    {"backups", savesBackups, "list the copies of saves kiv kept, newest first", savesBackupsFlags},
    {"restore-backup", savesRestoreBackup, "put a game's files from a kept copy back"},
    {"sync", savesSync, "push or pull, whichever status recommends", jsonFlagOnly},
    {"run", savesRun, "run a game between two syncs"},
};

commandInfo infoOf(const Command& c) {
  // The last member, the subcommands, starts out empty and is filled by commandTree where there
  // are some.
  return {std::string(c.name), std::string(c.summary), c.flags ? c.flags() : std::vector<flagInfo>{}, {}};
}

// The command table as completion scripts describe it.
commandInfo commandTree() {
  // This name ends up in the scripts as the program to complete and as part of their function
  // names, so it must match the installed program.
  commandInfo root{"kiv", "", {}, {}};
  for (const Command& c : kCommands) {
    commandInfo info = infoOf(c);
    // The two parents are recognised by handler instead of by name, so renaming one in the table
    // does not lose its subcommands.
    if (c.handler == cmdSaves) {
      for (const Command& s : kSavesCommands) info.subcommands.push_back(infoOf(s));
    } else if (c.handler == cmdCompletion) {
      for (std::string_view shell : completionShells) {
        info.subcommands.push_back({std::string(shell), sprintf("the script for %s", shell), {}, {}});
      }
    }
    root.subcommands.push_back(std::move(info));
  }
  // runMain answers these two before it consults the table, so they have no entry there and are
  // added by hand for completion to offer them.
  root.subcommands.push_back({"version", "print version", {}, {}});
  root.subcommands.push_back({"help", "print the usage", {}, {}});
  return root;
}

constexpr std::string_view kCompletionUsage =
    "usage: kiv completion bash|zsh|fish|powershell\n  print a completion script for that shell\n";

Error cmdCompletion(const Args& args) {
  // Help is tested first, or -h would be taken as the name of a shell.
  if (askedForHelp(args)) {
    printErr(kCompletionUsage);
    return {};
  }
  // There is no default shell and no guess from the environment; none or two names are refused
  // alike.
  if (args.size() != 1) return newError("usage: kiv completion bash|zsh|fish|powershell");
  KIV_ASSIGN(std::string script, completionScript(args[0], commandTree()));
  printOut(script);
  return {};
}

}  // namespace

// The text contains a literal %command%, so it must never be used as a format string.
std::string usageText() {
  return "usage: kiv <command> [args...]\n"
         "\n"
         "  login                interactive password login, stores JWT\n"
         "  login --device       RFC 8628 device-authorization flow (no password)\n"
         "  logout               revoke + clear stored token\n"
         "  whoami               print current user + teams\n"
         "  push <flags> FILE    upload a build for an app\n"
         "  version              print version\n"
         "  completion SHELL     print a completion script: bash, zsh, fish, powershell\n"
         "\n"
         "  saves status SLUG          compare local vs cloud save (in-sync/ahead/conflict)\n"
         "  saves push SLUG [--force]  upload local saves to the cloud\n"
         "  saves pull SLUG [--force]  download cloud saves to local\n"
         "  saves sync SLUG            push or pull, whichever status recommends\n"
         "  saves run SLUG [--] COMMAND [ARGS...]\n"
         "                             run a game between two syncs (launch option:\n"
         "                             kiv saves run SLUG -- %command%)\n"
         "  saves config SLUG --os OS --path GLOB [--path GLOB ...]\n"
         "                             (publisher) declare where this app keeps saves\n"
         "  saves switch-account [--keep-local] [--yes]\n"
         "                             move this computer's cloud saves (every game)\n"
         "                             to the signed-in account: local save files go\n"
         "                             to a backup, or stay with --keep-local\n"
         "  saves forget PATH [--yes]  stop tracking the save folders under PATH (e.g.\n"
         "                             a drive that's gone); deletes nothing\n"
         "  saves backups [SLUG] [--json]\n"
         "                             list the copies of saves kiv kept (forced pulls,\n"
         "                             switches, restores), newest first\n"
         "  saves restore-backup SLUG NAME\n"
         "                             put SLUG's files from kept copy NAME back; what\n"
         "                             they replace is kept first\n"
         "\n"
         "  sign FILE            write a .dezivi (rolling-hash signature)\n"
         "  patch SOURCE TARGET  compute a .zazezadi turning SOURCE into TARGET\n"
         "  apply SOURCE PATCH   apply a .zazezadi, producing the target file\n"
         "  verify SIG FILE      check FILE matches SIG's recorded sha256\n"
         "\n"
         "Endpoint base URL: $KIV_API_BASE (default " +
         std::string(defaultAPIBase) +
         ").\n"
         "\n"
         "Credentials come from 'kiv login', or from $KIV_TOKEN when set — a team API\n"
         "token minted in the portal (Team -> Tokens). $KIV_TOKEN takes precedence over\n"
         "any stored login and needs no config file, which is what makes publishing from\n"
         "CI possible. It is scoped to one team and can be revoked without touching\n"
         "anyone's password.\n"
         "\n"
         "Run 'kiv <command> -h' for command flags.\n";
}

std::string errorLine(const Error& err) {
  // The update error replaces the whole message, including any context that callers put around it.
  if (isClientUpdate(err)) return "error: " + errClientUpdate.message();
  return "error: " + err.message();
}

// Ends the process in every case. An exitStatusError that holds status 3 and no error exits with 3
// in silence; with an error inside, it prints that error's line and exits with 3. Any other error
// prints its line and exits with 1.
void mustExit(const Error& err) {
  // Flushed first so that a command's output comes before its error line when both streams go to
  // the same place.
  std::fflush(stdout);
  if (!err) std::exit(0);
  // The cast looks only at the object that info() gives and follows no causes, so handlers should
  // return an exitStatusError unwrapped.
  const auto* status = dynamic_cast<const exitStatusError*>(err.info());
  if (!status || status->err) {
    std::string out = errorLine(err) + "\n";
    // The hint is a second line of its own, added only when signInHint has advice for this error.
    if (std::string hint = signInHint(err); !hint.empty()) out += hint + "\n";
    writeStream(stderr, out);
  }
  std::exit(status ? status->status : 1);
}

Error cmdSaves(const Args& args) {
  // This test must come first, since the code below reads args[0] and starts the rest one past the
  // beginning.
  if (args.empty()) {
    return newError(
        "usage: kiv saves <status|push|pull|config> SLUG [flags], or kiv saves switch-account "
        "[--keep-local] [--yes], or kiv saves forget PATH [--yes]");
  }
  Args rest(args.begin() + 1, args.end());
  for (const auto& c : kSavesCommands) {
    // The Error goes back unchanged, so an exitStatusError from a subcommand reaches mustExit with
    // its status.
    if (c.name == args[0]) return c.handler(rest);
  }
  return errorf("unknown saves subcommand %q (want status/push/pull/config/switch-account/forget)", args[0]);
}

// Returns only when no handler ran: 0 for help and version, 2 for a missing or unknown command,
// which sets a usage mistake apart from a failed command's usual 1.
int runMain(const std::vector<std::string>& args) {
  if (args.empty()) {
    writeStream(stderr, usageText());
    return 2;
  }
  const std::string& name = args[0];
  if (name == "-h" || name == "help" || name == "--help") {
    writeStream(stderr, usageText());
    return 0;
  }
  if (name == "-v" || name == "version" || name == "--version") {
    // Only a request for help is looked for here; other words after version are ignored.
    if (askedForHelp(Args(args.begin() + 1, args.end()))) {
      writeStream(stderr, "usage: kiv version\n  print version\n");
      return 0;
    }
    writeStream(stdout, "kiv " + std::string(version) + "\n");
    return 0;
  }
  for (const auto& c : kCommands) {
    // mustExit does not return, so after a match the loop never goes on to the unknown-command
    // message below.
    if (c.name == name) mustExit(c.handler(Args(args.begin() + 1, args.end())));
  }
  // The usage is appended after formatting instead of being part of the format, because of the
  // percent signs it contains.
  writeStream(stderr, sprintf("unknown command: %s\n", name) + usageText());
  return 2;
}

}  // namespace kiv
