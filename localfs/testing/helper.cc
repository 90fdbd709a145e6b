// kiv-localfs-helper: the other process of the cross-process tests.
//
//   hold DIR NAME MS READY    take the lock DIR/NAME at once (exit 3 when it
//                             is busy), create READY, hold it MS ms, exit 0
//   die DIR NAME READY        take the lock, create READY, die by SIGKILL
//   rewrite DIR NAME US       rewrite DIR/NAME with writeAtomic in a loop,
//                             each time with the next version, and die by
//                             SIGKILL after US microseconds
//   move SRC DST              moveFile SRC to DST; its error on stderr
//   movetree SRC DST          move every file below SRC to the same place
//                             below DST (folders made as needed), in name
//                             order; a file whose destination holds the
//                             same bytes is removed instead
//   movepause SRC DST READY MS  move SRC to DST (or, when DST holds the same
//                             bytes, remove SRC); once DST holds the file
//                             and before SRC goes, create READY and wait MS
//                             ms; the move's error on stderr
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "localfs/durable.h"
#include "localfs/exact_move.h"
#include "localfs/locks.h"
#include "localfs/testing/rewrite.h"

namespace {

using namespace kiv;

[[noreturn]] void die() {
#ifdef SIGKILL
  std::raise(SIGKILL);
#endif
  std::_Exit(137);
}

int fatal(const Error& err) {
  std::fprintf(stderr, "kiv-localfs-helper: %s\n", err.message().c_str());
  return 1;
}

// Takes the lock and announces it; returns the exit status on failure.
int takeLock(const std::string& dir, const std::string& name, const std::string& ready,
             localfs::Lock& lock) {
  auto l = localfs::tryLockFileIn(dir, name);
  if (!l) return fatal(l.error());
  if (!*l) return 3;
  lock = std::move(*l);
  if (Error err = localfs::writeAtomic(nativepath::dir(ready), nativepath::base(ready), "ready")) {
    return fatal(err);
  }
  return 0;
}

Error moveTree(const std::string& src, const std::string& dst) {
  KIV_ASSIGN(auto entries, platform::readDir(src));
  for (const auto& e : entries) {
    std::string from = nativepath::join(src, e.name), to = nativepath::join(dst, e.name);
    if (e.type == platform::FileType::directory) {
      KIV_TRY(moveTree(from, to));
      continue;
    }
    KIV_TRY(localfs::mkdirAllDurable(dst, 0700));
    auto none = [] { return Error(); };
    Error err = localfs::moveFile(from, to, none);
    if (platform::isExist(err)) {
      localfs::identicalResult r = localfs::removeIfIdentical(from, to, none);
      err = r.err;
      if (!err && !r.identical) err = errorf("%s differs from %s", from, to);
    }
    KIV_TRY(err);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "hold") {
    localfs::Lock lock;
    if (int rc = takeLock(args[1], args[2], args[4], lock)) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(args[3])));
    return 0;
  }
  if (args.size() == 4 && args[0] == "die") {
    localfs::Lock lock;
    if (int rc = takeLock(args[1], args[2], args[3], lock)) return rc;
    die();
  }
  if (args.size() == 4 && args[0] == "rewrite") {
    auto delay = std::chrono::microseconds(std::stol(args[3]));
    std::thread killer([delay] {
      std::this_thread::sleep_for(delay);
      die();
    });
    killer.detach();
    std::string path = nativepath::join(args[1], args[2]);
    for (;;) {
      auto next = localfs::testing::nextVersion(path);
      if (!next) return fatal(next.error());
      if (Error err = localfs::writeAtomic(args[1], args[2], *next)) return fatal(err);
    }
  }
  if (args.size() == 3 && args[0] == "move") {
    if (Error err = localfs::moveFile(args[1], args[2], [] { return Error(); })) return fatal(err);
    return 0;
  }
  if (args.size() == 5 && args[0] == "movepause") {
    const std::string &src = args[1], &dst = args[2], &ready = args[3];
    auto ms = std::chrono::milliseconds(std::stol(args[4]));
    auto pause = [&]() -> Error {
      KIV_TRY(localfs::writeAtomic(nativepath::dir(ready), nativepath::base(ready), "ready"));
      std::this_thread::sleep_for(ms);
      return Error();
    };
    Error err = localfs::moveFile(src, dst, pause);
    if (platform::isExist(err)) err = localfs::removeIfIdentical(src, dst, pause).err;
    if (err) return fatal(err);
    return 0;
  }
  if (args.size() == 3 && args[0] == "movetree") {
    if (Error err = moveTree(args[1], args[2])) return fatal(err);
    return 0;
  }
  std::fprintf(stderr, "usage: kiv-localfs-helper hold|die|rewrite|move|movepause|movetree ...\n");
  return 2;
}
