#include <string>
#include <vector>

#include "cmd/kiv/dispatch.h"
#include "platform/process_init.h"

int main(int argc, char** argv) {
  // Before any argument is read or byte written: on Windows this gives UTF-8
  // arguments and "\n" line ends exactly as the texts are written.
  kiv::platform::initProcess(argc, argv);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kiv::runMain(args);
}
