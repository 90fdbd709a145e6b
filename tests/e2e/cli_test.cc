// The command line as a user meets it: dispatch, usage, version, exit
// statuses and error lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/test_server.h"
#include "tests/e2e/run_kiv.h"

namespace kiv::e2e {
namespace {

// Compared byte for byte, so a change of wording or spacing in kiv's help must be made here too.
// \xE2\x80\x94 is the UTF-8 form of a long dash. The space after it matters: a hex escape takes in
// every hex digit that follows, so a letter such as "a" right behind it would become part of the
// escape.
const std::string kUsage =
    "usage: kiv <command> [args...]\n"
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
    "  saves config SLUG --os OS --path GLOB [--path GLOB ...]\n"
    "                             (publisher) declare where this app keeps saves\n"
    "  saves switch-account [--keep-local] [--yes]\n"
    "                             move this computer's cloud saves (every game)\n"
    "                             to the signed-in account: local save files go\n"
    "                             to a backup, or stay with --keep-local\n"
    "  saves forget PATH [--yes]  stop tracking the save folders under PATH (e.g.\n"
    "                             a drive that's gone); deletes nothing\n"
    "\n"
    "  sign FILE            write a .dezivi (rolling-hash signature)\n"
    "  patch SOURCE TARGET  compute a .zazezadi turning SOURCE into TARGET\n"
    "  apply SOURCE PATCH   apply a .zazezadi, producing the target file\n"
    "  verify SIG FILE      check FILE matches SIG's recorded sha256\n"
    "\n"
    "Endpoint base URL: $KIV_API_BASE (default http://127.0.0.1:8080).\n"
    "\n"
    "Credentials come from 'kiv login', or from $KIV_TOKEN when set \xE2\x80\x94 a team API\n"
    "token minted in the portal (Team -> Tokens). $KIV_TOKEN takes precedence over\n"
    "any stored login and needs no config file, which is what makes publishing from\n"
    "CI possible. It is scoped to one team and can be revoked without touching\n"
    "anyone's password.\n"
    "\n"
    "Run 'kiv <command> -h' for command flags.\n";

// The layout is that of Go's flag package: one dash before the name, then four spaces and a tab
// before the description. The two-dash spelling used in the tests below is accepted as well.
const std::string kLoginUsage =
    "Usage of login:\n"
    "  -device\n"
    "    \tsign in via RFC 8628 device-authorization flow (no password)\n"
    "  -email string\n"
    "    \taccount email (will prompt if empty)\n"
    "  -password string\n"
    "    \taccount password (avoid \xE2\x80\x94 will prompt instead)\n";

// The tables fill this by position: args, input, out, err, status. Since out and err have the same
// type, swapping them still compiles and shows up only as failing checks.
struct Case {
  std::vector<std::string> args;
  std::string input;
  std::string out, err;
  int status;
};

// Compares both streams and the status exactly. These are EXPECT checks, so one wrong run reports
// all of its differences and the remaining cases still run.
void expectRun(const KivHome& home, const Case& c) {
  std::string cmd;
  for (const auto& a : c.args) cmd += " " + a;
  // Adds the command to any failure message, since the cases share these lines and the line number
  // alone wouldn't tell them apart.
  SCOPED_TRACE("kiv" + cmd);
  KivRun r = home.run(c.args, c.input);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

// The table fixes three outcomes: 0 for requested help or version, 2 for a missing or unknown
// command or flag, and 1 for a wrong use of saves. Usage goes to standard error even when it was
// asked for. Command names are case-sensitive, so "Version" is unknown.
TEST(CLI, DispatchUsageAndVersion) {
  KivHome home;
  const Case cases[] = {
      {{}, "", "", kUsage, 2},
      {{"help"}, "", "", kUsage, 0},
      {{"-h"}, "", "", kUsage, 0},
      {{"--help"}, "", "", kUsage, 0},
      {{"-v"}, "", "kiv 0.2.0\n", "", 0},
      {{"version", "extra"}, "", "kiv 0.2.0\n", "", 0},
      {{"--version"}, "", "kiv 0.2.0\n", "", 0},
      {{"Version"}, "", "", "unknown command: Version\n" + kUsage, 2},
      {{"saves"}, "", "",
       "error: usage: kiv saves <status|push|pull|config> SLUG [flags], or kiv saves switch-account "
       "[--keep-local] [--yes], or kiv saves forget PATH [--yes]\n",
       1},
      {{"saves", "sync"}, "", "",
       "error: unknown saves subcommand \"sync\" (want status/push/pull/config/switch-account/forget)\n", 1},
      {{"login", "-x"}, "", "", "flag provided but not defined: -x\n" + kLoginUsage, 2},
      {{"login", "--help"}, "", "", kLoginUsage, 0},
  };
  for (const auto& c : cases) expectRun(home, c);
}

// Unlike "login --help", which ends with 0, "sign -h" prints its usage and then reports the help
// request as an error with status 1.
TEST(CLI, ReturnModeHelpIsAnError) {
  KivHome home;
  KivRun r = home.run({"sign", "-h"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("usage: kiv sign")) << r.err;
  // Just the start and the end are checked, so the flag descriptions between them can change
  // freely.
  EXPECT_TRUE(r.err.ends_with("\nerror: flag: help requested\n")) << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST(CLI, SignInWithoutAServer) {
  KivHome home;
  // The expected texts name no connection error: each of these commands has to end before it needs
  // an answer from this address.
  home.set("KIV_API_BASE", "http://127.0.0.1:1");
  // A line of blanks and the end of input both count as an empty email.
  const Case cases[] = {
      {{"whoami"}, "", "", "error: no stored credentials \xE2\x80\x94 run `kiv login` first\n", 1},
      {{"logout"}, "", "Already logged out.\n", "", 0},
      {{"login"}, "  \n", "Email: ", "error: email required\n", 1},
      {{"login"}, "", "Email: ", "error: email required\n", 1},
      // Standard input is a pipe, not a console: no password can be read
      // (the OS's text says why).
      {{"login", "--email", "a@example.com"}, "", "Password: \n",
       std::string("error: read password: ") +
           (kivIsWindows() ? "the handle is invalid" : "inappropriate ioctl for device") + "\n",
       1},
  };
  for (const auto& c : cases) expectRun(home, c);

  // Without the variables that name the user configuration folder.
  if (kivIsWindows()) {
    // This comes after the table because home keeps the change, and the cases above expect a
    // configuration folder that can be located.
    home.unset("APPDATA");
    expectRun(home, {{"whoami"}, "", "", "error: %AppData% is not defined\n", 1});
  } else {
    // Both have to go, since HOME serves as the fallback when XDG_CONFIG_HOME is missing.
    home.unset("XDG_CONFIG_HOME");
    home.unset("HOME");
    expectRun(home, {{"whoami"}, "", "", "error: neither $XDG_CONFIG_HOME nor $HOME are defined\n", 1});
  }
}

TEST(CLI, ClientUpdateReplacesTheErrorLine) {
  net::testing::TestServer server;
  // The pattern matches every path, so whichever POST kiv sends first gets this answer.
  server.http().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    // 426 is HTTP's "Upgrade Required". The body's own message, "upgrade", must not appear in the
    // line that kiv prints.
    res.status = 426;
    res.set_content(R"({"error":{"code":"client_too_old","message":"upgrade"}})", "application/json");
  });
  server.start();
  KivHome home;
  home.set("KIV_API_BASE", server.base());
  // "device init: " wraps the answer; the line shows only the update message.
  expectRun(home, {{"login", "--device"}, "", "", "error: cloud saves need a newer kiv: update the kiv CLI\n", 1});
}

TEST(CLI, CorruptCredentials) {
  KivHome home;
  // The folder has to be made by hand because no login has run in this home, and the stream below
  // wouldn't create it.
  std::filesystem::create_directories(home.configDir() + "/kiv");
  std::string path = home.configDir() + "/kiv/credentials.json";
  // The JSON breaks off before its closing brace, so the file exists but can't be parsed. That
  // must be told apart from having no stored credentials, which gives another message.
  std::ofstream(path) << "{\"access_token\": 5";
  KivRun r = home.run({"whoami"});
  EXPECT_EQ(r.status, 1);
  // The parser's own explanation follows the last colon and isn't compared. kivPath() gives the
  // path in the form that kiv prints.
  EXPECT_TRUE(r.err.starts_with("error: corrupt credentials at " + KivHome::kivPath(path) + ": ")) << r.err;
}

}  // namespace
}  // namespace kiv::e2e
