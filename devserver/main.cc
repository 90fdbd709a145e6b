// kiv-devserver --listen 127.0.0.1:8080 --storage-listen 127.0.0.1:8081
//               --data DIR [--control] [--seed FILE]
//
// Prints "kiv-devserver api=URL storage=URL" as its first line once both
// listeners are bound, logs one line per request on standard error, and
// stops cleanly on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <thread>

#include "base/flags.h"
#include "devserver/server.h"

using namespace kiv;

int main(int argc, char** argv) {
  std::string listen, storageListen, data, seed;
  bool control = false, quiet = false;
  FlagSet flags("kiv-devserver", FlagSet::Mode::exit);
  flags.stringVar(&listen, "listen", "127.0.0.1:8080", "API address host:port (port 0 picks a free one)");
  flags.stringVar(&storageListen, "storage-listen", "127.0.0.1:8081",
                  "object storage address host:port (port 0 picks a free one)");
  flags.stringVar(&data, "data", "", "data folder: database and stored objects (required)");
  flags.boolVar(&control, "control", false, "serve the control interface for tests (loopback callers only)");
  flags.stringVar(&seed, "seed", "", "JSON file of users, teams, apps and team tokens to create at start");
  flags.boolVar(&quiet, "quiet", false, "don't log requests on standard error");
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)flags.parse(args);

  auto fatal = [](const Error& err) {
    std::fprintf(stderr, "kiv-devserver: %s\n", err.message().c_str());
    return 1;
  };
  if (data.empty()) return fatal(newError("--data DIR is required"));
  auto api = devserver::parseListen(listen);
  if (!api) return fatal(api.error());
  auto storage = devserver::parseListen(storageListen);
  if (!storage) return fatal(storage.error());

  // Signals are taken by one thread with sigwait, so block them before any
  // other thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit makes an upload's write fail (an answer of 500), not
  // the server die.
  std::signal(SIGXFSZ, SIG_IGN);

  devserver::Options opts{api->first,  api->second, storage->first, storage->second,
                          data,        control,     seed,           !quiet};
  auto server = devserver::DevServer::open(opts);
  if (!server) return fatal(server.error());
  std::printf("kiv-devserver api=%s storage=%s\n", (*server)->apiURL().c_str(),
              (*server)->storageURL().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "kiv-devserver: %s\n", (*server)->seedSummary().c_str());
  if (control) std::fprintf(stderr, "control interface on %s/control/\n", (*server)->apiURL().c_str());

  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::fprintf(stderr, "kiv-devserver: stopping\n");
    (*server)->stop();
  });
  (*server)->run();
  watcher.join();
  return 0;
}
