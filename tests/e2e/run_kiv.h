// Runs the built kiv binary as a user would, in a fresh set of user
// folders, and captures what it did.
//
//   kiv::e2e::KivHome home;              // temporary HOME, XDG_*, APPDATA...
//   home.set("KIV_API_BASE", base);
//   auto r = home.run({"whoami"});       // r.out, r.err, r.status
//
// The child's environment holds only PATH, the folder variables pointing
// into the temporary folder, the sanitizers' options of an instrumented
// build (so that a report of kiv's goes where the test's own would), and
// what set() added: nothing else leaks in from the test's own environment
// (no KIV_TOKEN, no proxies). The folder is removed when the KivHome is
// destroyed.
//
// The kiv that runs is the one this test was built with, unless
// KIV_E2E_BINARY names another command (words split at spaces: a program
// and its first arguments), such as kiv.exe under Wine; KIV_E2E_WINDOWS=1
// says that command is the Windows build (kivIsWindows()), so that a test
// expects the Windows form where an OS text or a Windows folder rule is
// part of the output.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

#ifndef KIV_BINARY
#error "KIV_BINARY must name the kiv executable"
#endif

namespace kiv::e2e {

// The command that runs kiv: KIV_E2E_BINARY split at spaces, else the
// binary built with this test.
inline std::vector<std::string> kivCommand() {
  std::string cmd = platform::getEnv("KIV_E2E_BINARY");
  std::vector<std::string> words;
  size_t at = 0;
  while (at < cmd.size()) {
    size_t end = cmd.find(' ', at);
    if (end == std::string::npos) end = cmd.size();
    if (end > at) words.push_back(cmd.substr(at, end - at));
    at = end + 1;
  }
  if (words.empty()) words.push_back(KIV_BINARY);
  return words;
}

// True when the kiv under test is the Windows build (KIV_E2E_WINDOWS=1).
inline bool kivIsWindows() { return platform::getEnv("KIV_E2E_WINDOWS") == "1"; }

struct KivRun {
  std::string out;
  std::string err;
  int status = -1;
};

// For ASSERT_TRUE(succeeded(home.run(...))): a run that did not exit with 0
// fails with what it printed, so that the cause shows where it failed.
inline ::testing::AssertionResult succeeded(const KivRun& r) {
  if (r.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "kiv exited with status " << r.status << "\nstdout: " << r.out
                                       << "\nstderr: " << r.err;
}

class KivHome {
 public:
  KivHome() {
    auto dir = platform::makeTempDir("", "kiv-e2e-");
    if (!dir) {
      ADD_FAILURE() << dir.error().message();
      return;
    }
    root_ = *dir;
    for (const char* sub : {"home", "config", "cache", "data", "appdata", "localappdata"}) {
      std::filesystem::create_directories(root_ + "/" + sub);
    }
    vars_["HOME"] = root_ + "/home";
    vars_["XDG_CONFIG_HOME"] = root_ + "/config";
    vars_["XDG_CACHE_HOME"] = root_ + "/cache";
    vars_["XDG_DATA_HOME"] = root_ + "/data";
    vars_["XDG_STATE_HOME"] = root_ + "/state";
    vars_["APPDATA"] = root_ + "/appdata";
    vars_["LOCALAPPDATA"] = root_ + "/localappdata";
    vars_["USERPROFILE"] = root_ + "/home";
    vars_["PATH"] = platform::getEnv("PATH");
    for (const char* opts : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (auto v = platform::lookupEnv(opts)) vars_[opts] = *v;
    }
  }
  ~KivHome() {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  KivHome(const KivHome&) = delete;
  KivHome& operator=(const KivHome&) = delete;

  // The temporary folder and the user configuration folder inside it
  // (APPDATA's folder for the Windows build, XDG_CONFIG_HOME's otherwise).
  const std::string& root() const { return root_; }
  std::string configDir() const { return root_ + (kivIsWindows() ? "/appdata" : "/config"); }
  // Where kiv keeps copies of saves: beside the lock folder on Windows, in
  // the state folder (XDG_STATE_HOME) otherwise.
  std::string backupsDir() const {
    return root_ + (kivIsWindows() ? "/localappdata/kiv/save-backups" : "/state/kiv/save-backups");
  }

  // path (a file under root()) as kiv spells it when it builds the name
  // from a folder variable: the Windows build under Wine sees the folder
  // as Z: drive path with backslashes.
  static std::string kivPath(std::string path) {
    if (!kivIsWindows()) return path;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return "Z:" + path;
  }

  // Sets a variable for later runs; unset() removes one (even a folder one).
  void set(const std::string& name, const std::string& value) { vars_[name] = value; }
  void unset(const std::string& name) { vars_.erase(name); }
  // Every variable a run gets (its whole environment).
  const std::map<std::string, std::string>& vars() const { return vars_; }

  // Runs kiv with args, feeding input to its standard input.
  KivRun run(const std::vector<std::string>& args, const std::string& input = "") const {
    return runUnder({}, args, input);
  }

  // Runs kiv under another program: prefix (a program and its arguments,
  // such as a tracer) followed by the kiv command and args.
  KivRun runUnder(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
                  const std::string& input = "") const {
    std::vector<std::string> cmd = prefix;
    for (const std::string& w : kivCommand()) cmd.push_back(w);
    cmd.insert(cmd.end(), args.begin(), args.end());
    return runProgram(cmd, input);
  }

  // The environment of kiv's runs: "NAME=value" entries.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (const auto& [k, v] : vars_) env.push_back(k + "=" + v);
    return env;
  }

  // Runs cmd (a program and its arguments) in these folders.
  KivRun runProgram(const std::vector<std::string>& cmd, const std::string& input = "") const {
    std::vector<std::string> env = environment();
    std::vector<std::string> all(cmd.begin() + 1, cmd.end());
    auto r = platform::runCaptured(cmd[0], all, env, input);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    return {r->out, withoutWineNoise(r->err), r->status};
  }

  // err without the diagnostics that Wine itself writes to a program's
  // standard error ("wine client error:TID: ..."), which now and then come
  // from a thread that Wine ends at the program's exit and are no output of
  // kiv's. Only for the Windows build.
  static std::string withoutWineNoise(std::string err) {
    if (!kivIsWindows()) return err;
    const std::string mark = "wine client error:";
    for (size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at)) {
      size_t end = err.find('\n', at);
      err.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
    return err;
  }

 private:
  std::string root_;
  std::map<std::string, std::string> vars_;
};

}  // namespace kiv::e2e
