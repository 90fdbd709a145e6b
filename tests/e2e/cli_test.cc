// The command line as a user meets it: dispatch, usage, version, exit
// statuses and error lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "net/test_server.h"
#include "tests/e2e/run_kiv.h"

namespace kiv::e2e {
namespace {

// Compared byte for byte with stderr, so a reworded or re-aligned line in kiv's usage text has to
// be changed here too. The unknown-command case reuses it with one line in front. \xE2\x80\x94 is
// the em dash in UTF-8; a hex escape runs on through following hex digits, and the space after it
// is what ends it here.
const std::string kUsage =
    "usage: kiv <command> [args...]\n"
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
    "Endpoint base URL: $KIV_API_BASE (default http://127.0.0.1:8080).\n"
    "\n"
    "Credentials come from 'kiv login', or from $KIV_TOKEN when set \xE2\x80\x94 a team API\n"
    "token minted in the portal (Team -> Tokens). $KIV_TOKEN takes precedence over\n"
    "any stored login and needs no config file, which is what makes publishing from\n"
    "CI possible. It is scoped to one team and can be revoked without touching\n"
    "anyone's password.\n"
    "\n"
    "Run 'kiv <command> -h' for command flags.\n";

// Flag help for login, expected alone with status 0 for --help, and after a "flag provided but not
// defined" line with status 2 for an unknown flag. The description lines start with four spaces
// and a tab, which the exact comparison also checks.
const std::string kLoginUsage =
    "Usage of login:\n"
    "  -device\n"
    "    \tsign in via RFC 8628 device-authorization flow (no password)\n"
    "  -email string\n"
    "    \taccount email (will prompt if empty)\n"
    "  -password string\n"
    "    \taccount password (avoid \xE2\x80\x94 will prompt instead)\n";

// One run of kiv and its full expected result. The tables fill it by position, so swapping out and
// err still compiles and merely expects the text on the wrong stream.
struct Case {
  std::vector<std::string> args;
  std::string input;
  std::string out, err;
  int status;
};

// Runs one case in the given home and compares both streams and the exit status exactly. Cases
// that share a home also share its files and variables, so an earlier case can change what a later
// one sees. The checks are EXPECT, not ASSERT, so a wrong status doesn't hide the output that
// explains it.
void expectRun(const KivHome& home, const Case& c) {
  std::string cmd;
  for (const auto& a : c.args) cmd += " " + a;
  // The joined string is just the label shown with a failure; kiv gets the arguments as a list, so
  // spaces inside an argument would be visible here but not split.
  SCOPED_TRACE("kiv" + cmd);
  KivRun r = home.run(c.args, c.input);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

TEST(CLI, DispatchUsageAndVersion) {
  KivHome home;
  // Usage goes to stderr even when asked for, which leaves stdout empty; the status tells the two
  // apart: 0 for a help request, 2 for a missing or unknown command. Errors inside saves give 1
  // instead. Command names are case-sensitive ("Version" is unknown), version ignores extra
  // arguments, and a help flag wins over it.
  const Case cases[] = {
      {{}, "", "", kUsage, 2},
      {{"help"}, "", "", kUsage, 0},
      {{"-h"}, "", "", kUsage, 0},
      {{"--help"}, "", "", kUsage, 0},
      {{"-v"}, "", "kiv 0.2.0\n", "", 0},
      {{"version", "extra"}, "", "kiv 0.2.0\n", "", 0},
      {{"--version"}, "", "kiv 0.2.0\n", "", 0},
      {{"version", "--help"}, "", "", "usage: kiv version\n  print version\n", 0},
      {{"-v", "-h"}, "", "", "usage: kiv version\n  print version\n", 0},
      {{"Version"}, "", "", "unknown command: Version\n" + kUsage, 2},
      {{"saves"}, "", "",
       "error: usage: kiv saves <status|push|pull|config> SLUG [flags], or kiv saves switch-account "
       "[--keep-local] [--yes], or kiv saves forget PATH [--yes]\n",
       1},
      {{"saves", "resync"}, "", "",
       "error: unknown saves subcommand \"resync\" (want status/push/pull/config/switch-account/forget)\n", 1},
      {{"login", "-x"}, "", "", "flag provided but not defined: -x\n" + kLoginUsage, 2},
      {{"login", "--help"}, "", "", kLoginUsage, 0},
  };
  for (const auto& c : cases) expectRun(home, c);
}

// For sign, a help request ends as an error: usage first, then an error line and status 1, unlike
// login or version, where help gives 0.
TEST(CLI, ReturnModeHelpIsAnError) {
  KivHome home;
  KivRun r = home.run({"sign", "-h"});
  EXPECT_EQ(r.out, "");
  // Just the start and the end are fixed, so the flag list between them can grow without touching
  // this test.
  EXPECT_TRUE(r.err.starts_with("usage: kiv sign")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nerror: flag: help requested\n")) << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST(CLI, SignInWithoutAServer) {
  KivHome home;
  // Port 1 on loopback stands for a server that isn't there. The cases compare the error line
  // exactly, so a command that tried to connect first and reported that failure would not pass.
  home.set("KIV_API_BASE", "http://127.0.0.1:1");
  // An email of blanks counts as empty, the same as end of input. The "Email: " prompt has no
  // newline after it, while the password prompt is followed by one even though reading fails. The
  // std::string around the first literal is needed because two literals can't be joined with +,
  // and the parentheses because + binds tighter than ?:.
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
    // Comes after the table, since those cases still need a configuration folder to look in.
    home.unset("APPDATA");
    expectRun(home, {{"whoami"}, "", "", "error: %AppData% is not defined\n", 1});
  } else {
    // Both have to go: the expected error is the one for neither being set.
    home.unset("XDG_CONFIG_HOME");
    home.unset("HOME");
    expectRun(home, {{"whoami"}, "", "", "error: neither $XDG_CONFIG_HOME nor $HOME are defined\n", 1});
  }
}

TEST(CLI, ClientUpdateReplacesTheErrorLine) {
  net::testing::TestServer server;
  // The pattern matches whatever path is posted to, so the test doesn't depend on the device-login
  // URL. The body's own message, "upgrade", is absent from the expected line, which shows that kiv
  // words the update notice itself.
  server.http().Post(".*", [](const httplib::Request&, httplib::Response& res) {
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
  std::filesystem::create_directories(home.configDir() + "/kiv");
  std::string path = home.configDir() + "/kiv/credentials.json";
  // Broken in two ways: a number where a token string belongs, and no closing brace. The unnamed
  // stream is destroyed at the end of the statement, so the file is flushed and closed before kiv
  // reads it.
  std::ofstream(path) << "{\"access_token\": 5";
  KivRun r = home.run({"whoami"});
  EXPECT_EQ(r.status, 1);
  // Checked up to the colon, leaving the parser's own wording after it free to change.
  EXPECT_TRUE(r.err.starts_with("error: corrupt credentials at " + KivHome::kivPath(path) + ": ")) << r.err;
}

// A platform server that records what reached it: each request's method,
// path and Authorization header. /v1/me answers as told; a login is
// refused.
class RecordingServer {
 public:
  explicit RecordingServer(int meStatus = 200) {
    // Handlers run on the server's threads, hence the lock. The lambda is copied into both
    // handlers because this local ends with the constructor, and meStatus is captured by value for
    // the same reason.
    auto record = [this](const httplib::Request& req) {
      std::lock_guard<std::mutex> l(mu_);
      // An entry looks like "GET /v1/me [Bearer team-token]". Without an Authorization header the
      // brackets stay empty, and a body follows after a space: "POST /v1/auth/logout [] {...}".
      seen_.push_back(req.method + " " + req.path + " [" + req.get_header_value("Authorization") + "]" +
                      (req.body.empty() ? "" : " " + req.body));
    };
    // This route and the POST one below are what seen() covers; a request that matches neither
    // leaves no entry. A status other than 401 is sent with the profile body.
    server_.http().Get("/v1/me", [record, meStatus](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = meStatus;
      if (meStatus == 401) {
        res.set_content(R"({"error":{"code":"unauthorized","message":"token expired"}})", "application/json");
      } else {
        res.set_content(R"({"username":"alice","email":"a@example.com","is_developer":false,"teams":[]})",
                        "application/json");
      }
    });
    // Refuses whatever is posted, so logout and an attempt to renew a token get this 401 as well
    // as a login.
    server_.http().Post(".*", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 401;
      res.set_content(R"({"error":{"code":"unauthorized","message":"invalid email or password"}})",
                      "application/json");
    });
    server_.start();
  }
  std::string base() const { return server_.base(); }
  // Returns a copy taken under the lock, so tests can compare it freely. The list is not cleared
  // between runs: an expected value holds everything recorded since the server was built.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  net::testing::TestServer server_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Writes a stored sign-in for apiBase, with tokens "stored-access" and
// "stored-refresh".
void storeSignIn(const KivHome& home, const std::string& apiBase) {
  std::filesystem::create_directories(home.configDir() + "/kiv");
  // Replaces an earlier sign-in. The folder must exist first, because a stream that fails to open
  // drops the text silently. apiBase is inserted between the quotes as it is, without JSON
  // escaping, so it must contain no quote or backslash.
  std::ofstream(home.configDir() + "/kiv/credentials.json")
      << R"({"access_token":"stored-access","refresh_token":"stored-refresh",)"
      << R"("access_expires_at":"2030-01-01T00:00:00Z","refresh_expires_at":"2030-01-01T00:00:00Z",)"
      << R"("username":"alice","api_base":")" << apiBase << R"("})";
}

// These hints come as a second line after the "error:" line. Which one is expected depends on
// where the refused token came from: the stored sign-in or $KIV_TOKEN.
const std::string kSignInAgain = "your sign-in has expired or was revoked; run `kiv login` to sign in again\n";
const std::string kMintAgain =
    "the token in $KIV_TOKEN has expired or was revoked; mint a new one in the portal (Team -> Tokens)\n";

TEST(CLI, RefusedTokenSaysHowToSignInAgain) {
  RecordingServer server(401);
  KivHome home;
  home.set("KIV_API_BASE", server.base());
  storeSignIn(home, server.base());
  // Built from the server's answer: the status, then the code and message from its JSON body.
  const std::string refused = "error: HTTP 401 unauthorized: token expired\n";
  expectRun(home, {{"whoami"}, "", "", refused + kSignInAgain, 1});
  // A refused password is no expired sign-in.
  expectRun(home, {{"login", "--email", "a@example.com", "--password", "x"}, "", "",
                   "error: HTTP 401 unauthorized: invalid email or password\n", 1});
  // Set last because it takes precedence over the stored sign-in, which is still in place;
  // earlier, the first whoami would get the other hint.
  home.set("KIV_TOKEN", "team-token");
  expectRun(home, {{"whoami"}, "", "", refused + kMintAgain, 1});
}

TEST(CLI, StoredTokenGoesOnlyToItsOwnServer) {
  RecordingServer own, other;
  KivHome home;
  storeSignIn(home, own.base());
  home.set("KIV_API_BASE", other.base());
  // Names the server being asked, not the one the sign-in belongs to. The push below names a
  // build.exe that this test doesn't create, and still this is the error expected, so the sign-in
  // check has to be reported ahead of a missing file.
  const std::string notSignedIn =
      "error: not signed in to " + other.base() + " \xE2\x80\x94 run `kiv login` first\n";
  expectRun(home, {{"whoami"}, "", "", notSignedIn, 1});
  expectRun(home, {{"push", "--app", "demo", "--version", "1.0", "--os", "windows", "build.exe"}, "", "",
                   notSignedIn, 1});
  // Logout sends the refresh token nowhere else, and keeps the sign-in.
  expectRun(home, {{"logout"}, "",
                   "Not signed in to " + other.base() + "; the stored sign-in is for " + own.base() +
                       " and stays.\n",
                   "", 0});
  EXPECT_TRUE(std::filesystem::exists(home.configDir() + "/kiv/credentials.json"));
  // Checked after whoami, push and logout, and before the team token is used, since that run does
  // add an entry.
  EXPECT_EQ(other.seen(), std::vector<std::string>{});

  // The same origin spelled otherwise is the same server; whoami names the
  // base it asked.
  std::string sameOrigin = "HTTP://" + own.base().substr(7) + "/";
  home.set("KIV_API_BASE", sameOrigin);
  expectRun(home, {{"whoami"}, "",
                   "Username:     alice\nEmail:        a@example.com\nDeveloper:    false\nAPI base:     " +
                       sameOrigin + "\nTeams:\n  (none)\n",
                   "", 0});
  // The list goes back to the start of the test, so a single entry also shows that the three
  // commands before sent nothing recorded to this server. The --json run below adds a second GET
  // and therefore comes after this check.
  EXPECT_EQ(own.seen(), std::vector<std::string>{"GET /v1/me [Bearer stored-access]"});
  expectRun(home, {{"whoami", "--json"}, "",
                   "{\n"
                   "  \"username\": \"alice\",\n"
                   "  \"email\": \"a@example.com\",\n"
                   "  \"is_developer\": false,\n"
                   "  \"api_base\": \"" + sameOrigin + "\",\n"
                   "  \"teams\": []\n"
                   "}\n",
                   "", 0});

  // A team token is the caller's own choice of server.
  home.set("KIV_API_BASE", other.base());
  // The stored sign-in still belongs to the first server, and here it must neither block the
  // request nor lend it its token.
  home.set("KIV_TOKEN", "team-token");
  KivRun r = home.run({"whoami"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(other.seen(), std::vector<std::string>{"GET /v1/me [Bearer team-token]"});
}

TEST(CLI, HelpFlagsOfCommandsWithoutFlagsDoNothingElse) {
  RecordingServer own;
  KivHome home;
  home.set("KIV_API_BASE", own.base());
  storeSignIn(home, own.base());
  const std::string logoutUsage = "usage: kiv logout\n  revoke + clear stored token\n";
  const std::string whoamiUsage = "usage: kiv whoami\n  print current user + teams\n";
  // The help flag counts in its one-dash and two-dash forms, and also after another argument.
  // These cases must run before the logout with --bogus, which removes the sign-in they are meant
  // to leave alone.
  const Case cases[] = {
      {{"logout", "-h"}, "", "", logoutUsage, 0},
      {{"logout", "-help"}, "", "", logoutUsage, 0},
      {{"logout", "--help"}, "", "", logoutUsage, 0},
      {{"whoami", "-h"}, "", "", whoamiUsage, 0},
      {{"whoami", "extra", "--help"}, "", "", whoamiUsage, 0},
  };
  for (const auto& c : cases) expectRun(home, c);
  EXPECT_EQ(own.seen(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(home.configDir() + "/kiv/credentials.json"));
  // Any other argument is ignored, as before: the sign-in ends.
  expectRun(home, {{"logout", "--bogus"}, "", "Logged out.\n", "", 0});
  // The refresh token travels in the body, with no Authorization header. The server answers this
  // POST with 401, yet logout still reports success and deletes the stored file.
  EXPECT_EQ(own.seen(), std::vector<std::string>{
                            R"(POST /v1/auth/logout [] {"refresh_token":"stored-refresh"})"});
  EXPECT_FALSE(std::filesystem::exists(home.configDir() + "/kiv/credentials.json"));
}

// The completion script that kiv prints, run in bash: what it offers after
// the words typed so far ("" for a word just begun).
TEST(CLI, BashCompletion) {
  KivHome home;
  KivRun script = home.run({"completion", "bash"});
  // ASSERT, because the rest of the test works on this script.
  ASSERT_TRUE(succeeded(script));
  std::string path = home.root() + "/kiv-completion.bash";
  // Binary mode writes the script exactly as printed, with no newline translation.
  std::ofstream(path, std::ios::binary) << script.out;
  // Hides the file's Case inside this test. The expectRun calls at the end still build the outer
  // type, since that is what its parameter asks for.
  struct Case {
    std::string line;  // the words before the cursor, the last one being completed
    std::string want;
  } cases[] = {
      {"kiv sa", "saves"},
      {"kiv saves pu", "push pull"},
      {"kiv saves s", "status switch-account sync"},
      {"kiv p", "push patch"},
      {"kiv push --a", "--app --arch"},
      {"kiv sign -", "--block-size --json -o --upload"},
      {"kiv completion ", "bash zsh fish powershell"},
      {"kiv login --d", "--device"},
      {"kiv whoami --j", "--json"},
      {"kiv saves push --", "--force --json"},
      {"kiv saves status x --j", "--json"},
      {"kiv saves config x --", "--clear --os --path"},
      {"kiv saves switch-account -", "--keep-local --yes"},
      // A file name, a flag of no such command: the shell's own file names.
      {"kiv sign ga", ""},
      {"kiv logout --", ""},
  };
  for (const auto& c : cases) {
    std::string words = c.line;
    // A trailing space means that a new, empty word is being completed. "kiv completion " becomes
    // "kiv completion ''", three words with index 2 current; without the quotes the shell would
    // drop the space and complete "completion" itself.
    if (words.ends_with(" ")) words += "''";
    // Does by hand what bash does on Tab: fills COMP_WORDS and COMP_CWORD, calls the function and
    // reads COMPREPLY, joined by spaces. The words go in unquoted, so a case line must not hold
    // characters special to the shell. The order of the candidates matters in the comparison.
    std::string cmd = "source '" + path + "'; COMP_WORDS=(" + words +
                      "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _kiv; echo \"${COMPREPLY[*]}\"";
    // --norc keeps the user's own startup file from adding output or completions.
    KivRun r = home.runProgram({"/bin/bash", "--norc", "-c", cmd});
    EXPECT_EQ(r.err, "") << c.line;
    EXPECT_EQ(r.out, c.want + "\n") << c.line;
  }
  // fish completes from its script the same way; zsh reads its script
  // without a syntax error; all come from the same table.
  KivRun fish = home.run({"completion", "fish"});
  ASSERT_TRUE(succeeded(fish));
  std::ofstream(home.root() + "/kiv.fish", std::ios::binary) << fish.out;
  // complete -C prints the candidates for a command line, one per row with a tab and the
  // description. The two calls write one after the other, so the expected text is both lists
  // joined. Here "pull" comes before "push", the reverse of the bash result.
  KivRun r = home.runProgram({"/usr/bin/fish", "--no-config", "-c",
                              "source '" + home.root() + "/kiv.fish'; complete -C 'kiv saves pu'; complete -C 'kiv push --a'"});
  EXPECT_EQ(r.out,
            "pull\tdownload cloud saves to local\n"
            "push\tupload local saves to the cloud\n"
            "--app\tapp slug (required)\n"
            "--arch\ttarget arch: x86/x86_64/arm64/riscv (omit for web/browser_ext)\n")
      << r.err;
  KivRun zsh = home.run({"completion", "zsh"});
  ASSERT_TRUE(succeeded(zsh));
  std::ofstream(home.root() + "/_kiv", std::ios::binary) << zsh.out;
  // -n parses the script without running it, so this finds syntax errors but says nothing about
  // what zsh would offer.
  r = home.runProgram({"/usr/bin/zsh", "-n", home.root() + "/_kiv"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The PowerShell script isn't run in this test; these two searches are what checks its content.
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    r = home.run({"completion", shell});
    EXPECT_NE(r.out.find("switch-account"), std::string::npos) << shell;
    EXPECT_NE(r.out.find("requires-auth"), std::string::npos) << shell;
  }
  // An unknown shell is a usage error.
  expectRun(home, {{"completion", "tcsh"}, "", "", "error: unknown shell \"tcsh\" (want bash/zsh/fish/powershell)\n", 1});
  // A missing shell name gives status 1 like an unknown one, not the 2 of an unknown command.
  expectRun(home, {{"completion"}, "", "", "error: usage: kiv completion bash|zsh|fish|powershell\n", 1});
}

}  // namespace
}  // namespace kiv::e2e
