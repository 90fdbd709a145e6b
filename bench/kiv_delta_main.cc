// kiv-delta: the four delta commands behind kiv's own exit-status rules,
// for the benchmark script to run without the rest of the client.
#include <cstdio>
#include <string>
#include <vector>

#include "publish/delta_commands.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: kiv-delta sign|verify|patch|apply [args...]\n", stderr);
    return 2;
  }
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  kiv::Error err;
  if (cmd == "sign") err = kiv::cmdSign(args);
  else if (cmd == "verify") err = kiv::cmdVerify(args);
  else if (cmd == "patch") err = kiv::cmdPatch(args);
  else if (cmd == "apply") err = kiv::cmdApply(args);
  else {
    std::fprintf(stderr, "unknown command: %s\n", cmd.c_str());
    return 2;
  }
  if (err) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
