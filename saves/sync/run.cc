#include "saves/sync/run.h"

#include "base/format.h"
#include "base/print.h"
#include "cmd/kiv/api.h"
#include "cmd/kiv/commands.h"
#include "localfs/durable.h"
#include "localfs/locks.h"
#include "net/http.h"
#include "platform/process.h"
#include "saves/record/slug.h"
#include "saves/sync/sync.h"

namespace kiv {

bool serverUnreachable(const Error& err) {
  if (as<net::transportError>(err)) return true;
  if (const apiErr* a = as<apiErr>(err)) return a->Status >= 500;
  const net::statusError* st = as<net::statusError>(err);
  return st && st->status >= 500;
}

namespace {

struct runLine {
  std::string slug;
  std::string program;
  std::vector<std::string> args;
};

Result<runLine> parseRunLine(const Args& args) {
  const Error usage = newError("usage: kiv saves run SLUG [--] COMMAND [ARGS...]");
  if (args.empty() || args[0].empty() || args[0][0] == '-' || !validSlug(args[0])) return fail(usage);
  // Everything after the slug (and an optional "--") is the game's own
  // command line, flags included.
  size_t at = (args.size() > 1 && args[1] == "--") ? 2 : 1;
  if (at >= args.size() || args[at].empty()) return fail(usage);
  return runLine{args[0], args[at], Args(args.begin() + at + 1, args.end())};
}

// The app's ".running" lock, taken without waiting: when a session could
// not hand it over (the server was out of reach before it got that far).
Result<localfs::Lock> takeRunning(std::string_view slug) {
  KIV_ASSIGN(std::string dir, localfs::saveLockDir());
  KIV_TRY(localfs::mkdirAllDurable(dir, 0700));
  KIV_ASSIGN(localfs::Lock l, localfs::tryLockFileIn(dir, localfs::runningLockName(slug)));
  if (!l) return fail(errorf("%s is running; sync its saves when it has exited", slug));
  return l;
}

// A sync around the game; an unreachable server is a warning and counts
// as skipped (no error).
Error syncAround(const creds& c, std::string_view slug, std::string_view when, localfs::Lock* running) {
  syncReport report;
  Error err = syncOnce(c, slug, report, running);
  if (!err || !serverUnreachable(err)) return err;
  printErr(sprintf("warning: the saves of %s were not synced %s the game: the server can't be reached (%v)\n", slug,
                   when, err));
  return {};
}

}  // namespace

Error savesRun(const Args& args) {
  KIV_ASSIGN(runLine line, parseRunLine(args));
  KIV_ASSIGN(creds c, loadCreds());

  localfs::Lock running;
  KIV_TRY(syncAround(c, line.slug, "before", &running));
  if (!running) {
    KIV_ASSIGN(running, takeRunning(line.slug));
  }

  Result<int> game = platform::runAttached(line.program, line.args);
  running.release();
  if (!game) {
    const platform::startError* se = as<platform::startError>(game.error());
    if (!se) return game.error();
    return makeError<exitStatusError>(se->why == platform::StartFailure::notExecutable ? 126 : 127, game.error());
  }

  Error after = syncAround(c, line.slug, "after", nullptr);
  if (*game == 0) return after;
  return makeError<exitStatusError>(*game, after);
}

}  // namespace kiv
