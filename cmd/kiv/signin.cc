/*
 * Signs a user in and out of the server and shows the account. The password path and the device
 * path both fetch tokens with authCall and end in finishLogin, which checks and stores them.
 * Logout starts from the stored sign-in, while whoami asks the server with the access token that
 * loadCreds gives. Names and codes from the server pass through shownText before they are printed
 * as text, while the stored and JSON forms keep the raw values.
 */
#include "cmd/kiv/signin.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/print.h"
#include "cmd/kiv/api.h"
#include "cmd/kiv/creds.h"
#include "net/url.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"

namespace kiv {
namespace {

void print(std::string_view s) { printOut(s); }

// The answer of the login and device-token endpoints.
struct authResp {
  std::string AccessToken;
  std::string RefreshToken;
  Time AccessExpiresAt;
  Time RefreshExpiresAt;
  std::string Username;
};

// Writes straight into a, so a failure can leave it partly filled; callers use it only when the
// returned error is null. A missing or null user is accepted and leaves Username empty, while a
// user of another kind is an error.
Error decodeAuthResp(const Json& j, authResp& a) {
  KIV_TRY(expectObject(j, "auth response"));
  KIV_TRY(readString(j, "access_token", a.AccessToken));
  KIV_TRY(readString(j, "refresh_token", a.RefreshToken));
  KIV_TRY(readTime(j, "access_expires_at", a.AccessExpiresAt));
  KIV_TRY(readTime(j, "refresh_expires_at", a.RefreshExpiresAt));
  if (const Json* user = jsonField(j, "user"); user && !user->is_null()) {
    KIV_TRY(expectObject(*user, "user"));
    KIV_TRY(readString(*user, "username", a.Username));
  }
  return {};
}

// Calls an auth endpoint that answers with an authResp.
Error authCall(std::string_view path, const Json& body, authResp& a) {
  Json out;
  KIV_TRY(api("POST", path, &body, &out, ""));
  return decodeAuthResp(out, a);
}

// Stores a successful sign-in and says so. An answer without a usable
// access token is a failed sign-in: the stored one stays as it was.
Error finishLogin(const authResp& a) {
  if (a.AccessToken.empty()) return newError("login answer holds no access token");
  // Both tokens pass checkToken before saveCreds runs, so a bad refresh token also leaves the
  // stored sign-in unchanged.
  for (const std::string& token : {a.AccessToken, a.RefreshToken}) {
    if (Error err = checkToken(token)) return errorf("login answer: %w", err);
    hideSecret(token);
  }
  creds c;
  c.AccessToken = a.AccessToken;
  c.RefreshToken = a.RefreshToken;
  c.AccessExpiresAt = a.AccessExpiresAt;
  c.RefreshExpiresAt = a.RefreshExpiresAt;
  c.Username = a.Username;
  c.APIBase = apiBase();
  KIV_TRY(saveCreds(c));
  print(sprintf("Logged in as %s. Tokens stored.\n", shownText(a.Username)));
  return {};
}

struct deviceInit {
  std::string deviceCode, userCode, verificationURI, verificationURIComplete;
  int64_t expiresIn = 0, interval = 0;
};

Error decodeDeviceInit(const Json& j, deviceInit& d) {
  KIV_TRY(expectObject(j, "device authorization"));
  KIV_TRY(readString(j, "device_code", d.deviceCode));
  KIV_TRY(readString(j, "user_code", d.userCode));
  KIV_TRY(readString(j, "verification_uri", d.verificationURI));
  KIV_TRY(readString(j, "verification_uri_complete", d.verificationURIComplete));
  KIV_TRY(readInt(j, "expires_in", d.expiresIn));
  return readInt(j, "interval", d.interval);
}

// The server's seconds, held to a range whose nanoseconds still add to the
// current time without overflow (about 146 years either way).
int64_t boundedSeconds(int64_t s) {
  // Half of the int64_t nanosecond range: 9223372036 / 2 = 4611686018 seconds, about 4.6e18 ns.
  // The rest is left for the clock value it is added to, for example 1.7e18 ns for a time in 2023.
  constexpr int64_t kMax = INT64_MAX / 1000000000 / 2;
  return std::clamp(s, -kMax, kMax);
}

}  // namespace

deviceEnv systemDeviceEnv() {
  return {
      .now = [] { return platform::now(); },
      .sleep = [](std::chrono::seconds d) { platform::sleepFor(d); },
      .openBrowser = [](const std::string& url) { return openBrowser(url); },
  };
}

Error openBrowser(const std::string& url) {
  // The URL comes from the server: only a web address goes to the opener,
  // so that nothing else (an option, a local file, another handler) does.
  auto u = net::parseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return errorf("open %q: not an http or https URL", url);
  }
  return platform::openURL(url);
}

namespace {

struct loginOptions {
  std::string email, password;
  bool device = false;
};

// Shared by cmdLogin and loginFlags, so a flag added here reaches both the parser and the
// completion scripts. The FlagSet is given pointers into o, so o must live until parsing is done.
void declareLoginFlags(FlagSet& fs, loginOptions& o) {
  fs.stringVar(&o.email, "email", "", "account email (will prompt if empty)");
  fs.stringVar(&o.password, "password", "", "account password (avoid — will prompt instead)");
  fs.boolVar(&o.device, "device", false, "sign in via RFC 8628 device-authorization flow (no password)");
}

}  // namespace

std::vector<flagInfo> loginFlags() { return flagsOf(declareLoginFlags); }

Error cmdLogin(const std::vector<std::string>& args) {
  FlagSet fs("login", FlagSet::Mode::exit);
  loginOptions o;
  declareLoginFlags(fs, o);
  KIV_TRY(fs.parse(args));
  if (o.device) return cmdLoginDevice();
  std::string email = o.email, password = o.password;

  if (email.empty()) {
    print("Email: ");
    std::string line;
    std::getline(std::cin, line);  // a failed read counts as what was read
    // Only the prompted email is trimmed; the password is sent as it was read, since spaces can be
    // part of it.
    email = std::string(trimWhiteSpace(line));
  }
  if (email.empty()) return newError("email required");
  if (password.empty()) {
    print("Password: ");
    auto secret = platform::readSecretLine();
    // With echo off the user's Enter does not show, so the line is ended here, ahead of the error
    // check, and an error message also starts on a fresh line.
    print("\n");
    if (!secret) return errorf("read password: %w", secret.error());
    password = std::move(*secret);
  }
  authResp a;
  KIV_TRY(authCall("/v1/auth/login", Json{{"email", email}, {"password", password}}, a));
  return finishLogin(a);
}

Error cmdLoginDevice() { return cmdLoginDevice(systemDeviceEnv()); }

Error cmdLoginDevice(const deviceEnv& env) {
  deviceInit d;
  {
    Json out;
    Json empty = Json::object();
    Error err = api("POST", "/v1/auth/device/init", &empty, &out, "");
    if (!err) err = decodeDeviceInit(out, d);
    if (err) return errorf("device init: %w", err);
  }
  // An interval of 0 or less becomes 5 seconds, which keeps the loop from polling without a pause;
  // 2 stays 2.
  std::chrono::seconds interval(d.interval < 1 ? defaultDeviceInterval : boundedSeconds(d.interval));

  print(sprintf("Open this URL in a browser where you're already signed in:\n\n  %s\n\n"
                "Or enter this code at %s:\n\n  %s\n\n",
                shownText(d.verificationURIComplete), shownText(d.verificationURI), shownText(d.userCode)));
  // A browser that does not open is no failure: the address and code are already on screen, so the
  // user can go on by hand.
  if (!env.openBrowser(d.verificationURIComplete)) print("(opened in your default browser)\n\n");
  print(sprintf("Waiting for approval (expires in %ds)…\n", d.expiresIn));

  // The bound must apply before the multiplication: INT64_MAX / 2 seconds in nanoseconds would
  // overflow, while the clamped value fits. A negative expiry puts the deadline in the past, so
  // the first pending answer ends the flow.
  const int64_t deadline = env.now().unixNanos() + boundedSeconds(d.expiresIn) * 1000000000;
  int transient = 0;
  const Json body{{"device_code", d.deviceCode}};
  for (;;) {
    // Fresh for each poll, so fields of a partly decoded answer cannot carry over into a later
    // one.
    authResp a;
    Error err = authCall("/v1/auth/device/token", body, a);
    if (!err) return finishLogin(a);
    // Errors that are not an apiErr, such as an answer decodeAuthResp refuses, take the else
    // branch and count as transient too. A break leaves only the switch, so a pending or tolerated
    // answer goes on to the deadline check and the sleep.
    if (const apiErr* ae = as<apiErr>(err)) {
      switch (ae->Status) {
        case 400:
          return errorf("device token: %s", ae->Msg);
        case 401:  // approval still pending
          transient = 0;
          break;
        case 410:
          return newError("device code expired or already used; run `kiv login --device` again");
        default:
          // The count rises before the comparison: failures 1 to 5 are retried and the sixth in a
          // row returns. A 429 lands here as well and does not lengthen the interval.
          if (++transient > deviceTransientLimit) {
            return errorf("device token: too many transient errors (%s)", ae->Msg);
          }
      }
    } else if (++transient > deviceTransientLimit) {
      return errorf("device token: %w", err);
    }
    // Checked after the poll, so one poll is made even with expires_in 0, and an approval that
    // arrives late is still accepted.
    if (env.now().unixNanos() > deadline) return newError("device code expired before approval");
    env.sleep(interval);
  }
}

Error cmdLogout(const std::vector<std::string>& args) {
  if (askedForHelp(args)) {
    printErr(logoutUsage);
    return {};
  }
  auto c = loadStoredCreds();
  if (!c) {
    // Having nothing stored counts as success, so logout can be repeated; other load errors are
    // returned.
    if (is(c.error(), errNoStoredCredentials)) {
      print("Already logged out.\n");
      return {};
    }
    return c.error();
  }
  // A sign-in to another server stays: its refresh token goes to no other
  // server, and only its own server could revoke it.
  Error elsewhere = checkCredsServer(*c);
  if (auto* other = as<notSignedInError>(elsewhere)) {
    print(sprintf("Not signed in to %s; the stored sign-in is for %s and stays.\n", other->server,
                  other->storedServer));
    return {};
  }
  Json body{{"refresh_token", c->RefreshToken}};
  api("POST", "/v1/auth/logout", &body, nullptr, "").ignore();  // revocation is best effort
  // Runs whether or not the server call worked. If the removal fails, its error is returned and
  // "Logged out." is not printed.
  KIV_TRY(clearCreds());
  print("Logged out.\n");
  return {};
}

Error cmdWhoami(const std::vector<std::string>& args) {
  if (askedForHelp(args)) {
    printErr(whoamiUsage);
    return {};
  }
  std::vector<std::string> rest = args;
  const bool json = takeJSONFlag(rest);
  KIV_ASSIGN(creds c, loadCreds());
  Json me;
  KIV_TRY(api("GET", "/v1/me", nullptr, &me, c.AccessToken));
  KIV_TRY(expectObject(me, "account"));
  std::string username, email;
  bool developer = false;
  KIV_TRY(readString(me, "username", username));
  KIV_TRY(readString(me, "email", email));
  KIV_TRY(readBool(me, "is_developer", developer));
  const Json* teams = jsonField(me, "teams");
  // Missing or null teams pass and are shown as none; a string or an object here is an error
  // rather than an empty list.
  if (teams && !teams->is_null() && !teams->is_array()) {
    return errorf("json: cannot unmarshal %s into field \"teams\" of type list", jsonKind(*teams));
  }
  OrderedJson result;
  result["username"] = username;
  result["email"] = email;
  result["is_developer"] = developer;
  result["api_base"] = apiBase();
  result["teams"] = OrderedJson::array();
  std::string out = sprintf("Username:     %s\nEmail:        %s\nDeveloper:    %v\nAPI base:     %s\nTeams:\n",
                            shownText(username), shownText(email), developer, apiBase());
  if (!teams || teams->is_null() || teams->empty()) {
    out += "  (none)\n";
  } else {
    // Fills the text and the JSON in one pass. Nothing is printed until the loop ends, so a
    // malformed second team yields an error and no partial output.
    for (const Json& t : *teams) {
      KIV_TRY(expectObject(t, "team"));
      std::string slug, name, role;
      KIV_TRY(readString(t, "slug", slug));
      KIV_TRY(readString(t, "name", name));
      KIV_TRY(readString(t, "role", role));
      out += sprintf("  - %s (%s) [%s]\n", shownText(name), shownText(slug), shownText(role));
      result["teams"].push_back(OrderedJson{{"slug", slug}, {"name", name}, {"role", role}});
    }
  }
  if (json) {
    printJSON(encodeIndent(result));
  } else {
    print(out);
  }
  return {};
}

}  // namespace kiv
