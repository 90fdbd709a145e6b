// kiv-switch-helper: the process that the switch's crash tests kill.
//
//   moveaside TOP ROOT GLOB   list what the ledger pattern {ROOT, GLOB} of
//                             the app "mygame" covers, move each file aside
//                             into the switch folder TOP, make the tree
//                             durable and sweep its temporary files
#include <cstdio>
#include <string>
#include <vector>

#include "saves/account/backups.h"
#include "saves/account/inventory.h"

namespace {

using namespace kiv;

Error moveAsideAll(const std::string& top, const std::string& root, const std::string& glob) {
  machineAccount ledger{"http://127.0.0.1:8080", "acc-1", {}};
  ledger.Apps["mygame"].Patterns = {ledgerPattern{root, glob, false}};
  KIV_ASSIGN(switchInventory inv, switchInventoryRoots(top, ledger));
  for (const switchMove& m : inv.moves) KIV_TRY(moveAside(m));
  KIV_TRY(syncBackupTree(top));
  return removeSwitchTemps(top);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "moveaside") {
    if (Error err = moveAsideAll(args[1], args[2], args[3])) {
      std::fprintf(stderr, "kiv-switch-helper: %s\n", err.message().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: kiv-switch-helper moveaside TOP ROOT GLOB\n");
  return 2;
}
