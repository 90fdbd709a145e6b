#include "cmd/kiv/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/flags.h"
#include "base/format.h"
#include "base/print.h"
#include "cmd/kiv/api.h"
#include "cmd/kiv/commands.h"
#include "cmd/kiv/creds.h"
#include "cmd/kiv/signin.h"
#include "cmd/kiv/version.h"
#include "publish/delta_commands.h"
#include "publish/push.h"

namespace kiv {
namespace {


struct Command {
  std::string_view name;
  Handler handler;
};

constexpr Command kCommands[] = {
    {"login", cmdLogin}, {"logout", cmdLogout}, {"whoami", cmdWhoami}, {"push", cmdPush},
    {"sign", cmdSign},   {"verify", cmdVerify}, {"patch", cmdPatch},   {"apply", cmdApply},
    {"saves", cmdSaves},
};

constexpr Command kSavesCommands[] = {
    {"status", savesStatus}, {"push", savesPush},
    {"pull", savesPull},     {"config", savesConfig},
    {"switch-account", savesSwitchAccount}, {"forget", savesForget},
    {"backups", savesBackups}, {"restore-backup", savesRestoreBackup},
    {"sync", savesSync},     {"run", savesRun},
};

}  // namespace

std::string usageText() {
  return "usage: kiv <command> [args...]\n"
         "\n"
         "  login                interactive password login, stores JWT\n"
         "  login --device       RFC 8628 device-authorization flow (no password)\n"
         "  logout               revoke + clear stored token\n"
         "  whoami               print current user + teams\n"
         "  push <flags> FILE    upload a build for an app\n"
         "  version              print version\n"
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
  if (isClientUpdate(err)) return "error: " + errClientUpdate.message();
  return "error: " + err.message();
}

void mustExit(const Error& err) {
  std::fflush(stdout);
  if (!err) std::exit(0);
  const auto* status = dynamic_cast<const exitStatusError*>(err.info());
  if (!status || status->err) {
    std::string out = errorLine(err) + "\n";
    if (std::string hint = signInHint(err); !hint.empty()) out += hint + "\n";
    writeStream(stderr, out);
  }
  std::exit(status ? status->status : 1);
}

Error cmdSaves(const Args& args) {
  if (args.empty()) {
    return newError(
        "usage: kiv saves <status|push|pull|config> SLUG [flags], or kiv saves switch-account "
        "[--keep-local] [--yes], or kiv saves forget PATH [--yes]");
  }
  Args rest(args.begin() + 1, args.end());
  for (const auto& c : kSavesCommands) {
    if (c.name == args[0]) return c.handler(rest);
  }
  return errorf("unknown saves subcommand %q (want status/push/pull/config/switch-account/forget)", args[0]);
}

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
    if (askedForHelp(Args(args.begin() + 1, args.end()))) {
      writeStream(stderr, "usage: kiv version\n  print version\n");
      return 0;
    }
    writeStream(stdout, "kiv " + std::string(version) + "\n");
    return 0;
  }
  for (const auto& c : kCommands) {
    if (c.name == name) mustExit(c.handler(Args(args.begin() + 1, args.end())));
  }
  writeStream(stderr, sprintf("unknown command: %s\n", name) + usageText());
  return 2;
}

}  // namespace kiv
