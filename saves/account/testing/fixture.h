// A root folder with save files, a ledger over it, and a switch folder
// beside the lock folder, for the tests of the switch's inventory and
// backups.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "localfs/durable.h"
#include "localfs/testing/env.h"
#include "localfs/testing/tempdir.h"
#include "saves/account/inventory.h"

namespace kiv::testing {

using localfs::testing::TempDir;
using localfs::testing::writeFile;
using P = ledgerPattern;

// The lock folder lies beside the root (so that it and the backup root
// are reserved).
struct SwitchFixture : ::testing::Test {
  TempDir dir;
  localfs::testing::ScopedEnv env;
  std::string root = dir.join("roaming");
  std::string top = nativepath::join(dir.join("state"), "kiv/save-backups/_switch-2026-01-31T09-15-00Z");

  void SetUp() override {
    env.set("LOCALAPPDATA", dir.join("state"));
    env.set("XDG_CACHE_HOME", dir.join("state"));
    ASSERT_FALSE(localfs::mkdirAllDurable(root, 0700));
  }
  void file(std::string_view rel, std::string_view bytes = "save") {
    std::string p = nativepath::join(root, rel);
    ASSERT_FALSE(localfs::mkdirAllDurable(nativepath::dir(p), 0700));
    ASSERT_FALSE(writeFile(p, bytes));
  }
  std::string rootPath(std::string_view rel) const { return nativepath::join(root, rel); }
  machineAccount ledger(std::vector<P> patterns) const {
    machineAccount a{"http://127.0.0.1:8080", "acc-1", {}};
    a.Apps["mygame"].Patterns = std::move(patterns);
    return a;
  }
  // The destinations, relative to the switch folder with "/" between parts.
  std::vector<std::string> listed(const machineAccount& a, const switchLimits& limits = {}) {
    auto roots = captureRoots(a);
    EXPECT_TRUE(roots) << roots.error().message();
    if (!roots) return {};
    auto moves = switchInventoryIn(top, a, *roots, limits);
    EXPECT_TRUE(moves) << moves.error().message();
    std::vector<std::string> out;
    for (const auto& m : moves.value_or(std::vector<switchMove>{})) {
      std::string rel;
      for (const auto& part : stripPrefixCI(m.dst, top, false).value_or(std::vector<std::string>{"outside"})) {
        rel += (rel.empty() ? "" : "/") + part;
      }
      out.push_back(rel);
    }
    return out;
  }
};

}  // namespace kiv::testing
