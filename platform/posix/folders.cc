/*
 * Finds the user's base folders on POSIX from environment variables alone, without checking that
 * the resulting folder exists or creating it.
 */
#include "base/path.h"
#include "platform/env.h"
#include "platform/folders.h"

namespace kiv::platform {
namespace {

// $var when it is an absolute path, else $HOME/fallback.
Result<std::string> xdgDir(const char* var, const char* fallback) {
  std::string dir = getEnv(var);
  // A relative value counts as unset: XDG_CACHE_HOME=tmp with HOME=/home/u gives /home/u/.cache.
  if (!dir.empty() && posixpath::isAbs(dir)) return dir;
  std::string home = getEnv("HOME");
  if (home.empty()) return fail(newError(std::string("neither $") + var + " nor $HOME are defined"));
  return posixpath::join(home, fallback);
}

}  // namespace

Result<std::string> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> userCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }
Result<std::string> userStateDir() { return xdgDir("XDG_STATE_HOME", ".local/state"); }

Result<std::string> homeDir() {
  std::string home = getEnv("HOME");
  if (home.empty()) return fail(newError("$HOME is not defined"));
  return home;
}

// Has no failure to report, so makeTempDir can use the result directly when its caller names no
// folder.
std::string tempDir() {
  std::string dir = getEnv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// Fails the same way for every argument, so the parameter stays unnamed.
Result<std::string> knownFolder(KnownFolder) {
  return fail(newError("known folders exist only on Windows"));
}

}  // namespace kiv::platform
