// A kill at every step: runs a program under strace's fault injection,
// killed at its Nth rename, link or unlink for N = 1, 2, ... until a run
// ends by itself, each time from a fresh start; after every kill the test
// checks its invariant, and a second run, not killed, must then finish the
// work. Linux only (strace).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "localfs/durable.h"
#include "localfs/testing/tempdir.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kiv::localfs::testing {

using Tree = std::map<std::string, std::string>;  // relative path ("/" between parts) → bytes

// Writes every file of t below root, with the folders it needs.
inline Error plant(std::string_view root, const Tree& t) {
  for (const auto& [rel, bytes] : t) {
    std::string p = nativepath::join(root, rel);
    KIV_TRY(mkdirAllDurable(nativepath::dir(p), 0700));
    KIV_TRY(writeFile(p, bytes));
  }
  return {};
}

// Every file below root, temporary files apart; nothing for a missing root.
inline Tree found(std::string_view root, std::string_view rel = "") {
  Tree t;
  auto entries = platform::readDir(rel.empty() ? std::string(root) : nativepath::join(root, rel));
  if (!entries) return t;
  for (const auto& e : *entries) {
    std::string r = rel.empty() ? e.name : std::string(rel) + "/" + e.name;
    if (e.type == platform::FileType::directory) {
      t.merge(found(root, r));
    } else if (!isTempName(e.name)) {
      t[r] = readFile(nativepath::join(root, r)).value_or("<unreadable>");
    }
  }
  return t;
}

struct KillSteps {
  std::vector<std::string> args;                       // the program and its arguments
  std::function<void()> prepare;                       // a fresh start
  std::function<void(const std::string& when)> killed; // the invariant after a kill
  std::function<void(const std::string& when)> done;   // the state after the run to the end
};

// strace options that hand the traced program this process's
// AddressSanitizer options with leak checking off: the leak checker stops the
// program's threads by tracing them, which it can't do to a program that is
// already being traced, and it ends the run with a fatal error instead. Every
// other option stays; a build without the sanitizer ignores the variable.
inline std::vector<std::string> straceSanitizerOptions() {
  std::string opts = platform::getEnv("ASAN_OPTIONS");
  return {"-E", "ASAN_OPTIONS=" + opts + (opts.empty() ? "" : ":") + "detect_leaks=0"};
}

// Skips the test when strace is missing.
inline void killAtEveryStep(const KillSteps& k) {
  std::optional<std::string> strace = platform::findExecutable("strace");
  if (!strace) GTEST_SKIP() << "needs strace for its fault injection";
  // One kind of call at a time: strace counts each call apart, so the Nth
  // rename and the Nth removal are different moments.
  for (const char* calls : {"rename,renameat,renameat2", "link,linkat", "unlink,unlinkat"}) {
    for (int n = 1;; n++) {
      std::string when = sprintf("killed at %s call %d", calls, n);
      k.prepare();
      std::vector<std::string> args = straceSanitizerOptions();
      args.insert(args.end(), {"-f", "-o", "/dev/null", "-e", sprintf("inject=%s:signal=KILL:when=%d", calls, n)});
      args.insert(args.end(), k.args.begin(), k.args.end());
      auto r = platform::runCaptured(*strace, args, std::nullopt, "");
      ASSERT_TRUE(r) << r.error().message();
      bool wasKilled = r->status != 0;
      if (wasKilled) {
        ASSERT_EQ(r->status, 128 + 9) << when << ": " << r->err;
        k.killed(when);
      }
      auto again = platform::runCaptured(k.args[0], {k.args.begin() + 1, k.args.end()}, std::nullopt, "");
      ASSERT_TRUE(again) << again.error().message();
      ASSERT_EQ(again->status, 0) << when << ", then run again: " << again->err;
      k.done(when + ", then run again");
      if (::testing::Test::HasFailure() || !wasKilled) break;
    }
  }
}

}  // namespace kiv::localfs::testing
