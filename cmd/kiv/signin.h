// The sign-in commands: login (password or device authorization), logout
// and whoami.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/time.h"

namespace kiv {

// kiv login [-email E] [-password P] [-device]. Prompts for what is
// missing; the password is read with echo off.
Error cmdLogin(const std::vector<std::string>& args);

// The flags of login, for completion scripts.
std::vector<flagInfo> loginFlags();

// What the device flow needs from the outside, replaceable in tests.
struct deviceEnv {
  std::function<Time()> now;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<Error(const std::string& url)> openBrowser;
};
// The real clock, sleep and browser.
deviceEnv systemDeviceEnv();

inline constexpr int64_t defaultDeviceInterval = 5;  // seconds, when "interval" < 1
inline constexpr int deviceTransientLimit = 5;       // the sixth in a row ends the flow

// The RFC 8628 device authorization flow.
Error cmdLoginDevice();
Error cmdLoginDevice(const deviceEnv& env);

// Opens url in the default browser without waiting. Only http and https
// URLs are opened. The error is that of starting the opener.
Error openBrowser(const std::string& url);

// kiv logout: revokes the refresh token (outcome ignored) and removes the
// stored credentials. A sign-in to another server than the endpoint base is
// left as it is, and said so. A help flag prints logoutUsage to standard
// error and does nothing else.
Error cmdLogout(const std::vector<std::string>& args);
inline constexpr std::string_view logoutUsage = "usage: kiv logout\n  revoke + clear stored token\n";

// kiv whoami: the signed-in user and their teams, and the server asked;
// with -json (or --json) among the arguments, as one JSON object. A help
// flag prints whoamiUsage to standard error and does nothing else.
Error cmdWhoami(const std::vector<std::string>& args);
inline constexpr std::string_view whoamiUsage = "usage: kiv whoami\n  print current user + teams\n";

}  // namespace kiv
