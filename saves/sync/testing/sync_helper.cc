// kiv-sync-helper: the other process of the sync session's cross-process
// tests.
//
//   open DIR SLUG HOLD_MS   opens a sync session of SLUG in the lock folder
//                           DIR with the token of KIV_TOKEN against
//                           KIV_API_BASE, prints "opened" and holds it for
//                           HOLD_MS ms; an error is printed as kiv prints
//                           one ("error: ..." on standard error, status 1)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/env.h"
#include "saves/sync/session.h"

int main(int argc, char** argv) {
  using namespace kiv;
  if (argc != 5 || std::string(argv[1]) != "open") {
    std::fprintf(stderr, "usage: kiv-sync-helper open DIR SLUG HOLD_MS\n");
    return 2;
  }
  creds c;
  c.AccessToken = platform::getEnv("KIV_TOKEN");
  auto s = beginSyncIn(argv[2], c, argv[3]);
  if (!s) {
    std::fprintf(stderr, "error: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("opened%s\n", s->off ? " (off)" : "");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
  s->unlock();
  return 0;
}
