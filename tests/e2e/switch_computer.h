// One computer for the account-switch tests: a fresh set of user folders
// against one kiv-devserver (demoSeed: "alice" and "bob"), whose ledger
// names alice and records the save folders of two games below the data
// folder, as her syncs would have left it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "localfs/testing/kill_steps.h"
#include "localfs/testing/tempdir.h"
#include "tests/e2e/run_kiv.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {

class SwitchComputer {
 public:
  // Starts the server; false (with a test failure) when that fails.
  bool start() {
    auto srv = testing::DevServer::start();
    if (!srv) {
      ADD_FAILURE() << srv.error().message();
      return false;
    }
    server = std::move(*srv);
    auto seeded = server->control().seed(testing::demoSeed());
    if (!seeded) {
      ADD_FAILURE() << seeded.error().message();
      return false;
    }
    home.set("KIV_API_BASE", server->baseURL());
    return true;
  }

  KivRun kiv(const std::vector<std::string>& args, const std::string& input = "") const {
    return home.run(args, input);
  }
  void login(const std::string& user) const {
    KivRun r = kiv({"login", "--email", user + "@example.com", "--password", user + "-password"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Alice claims the computer (her switch onto an empty computer writes
  // the ledger), then the ledger records these games' patterns below
  // dataDir() (glob per slug) and the files are planted there.
  void aliceSynced(const std::map<std::string, std::string>& globs, const localfs::testing::Tree& files) {
    login("alice");
    ASSERT_EQ(kiv({"saves", "switch-account", "--yes"}).status, 0);
    auto ledger = parseJson(read(ledgerPath()));
    ASSERT_TRUE(ledger);
    aliceID = (*ledger)["account_id"].get<std::string>();
    Json apps = Json::object();
    for (const auto& [slug, glob] : globs) apps[slug] = {{"patterns", {{{"root", KivHome::kivPath(realData())}, {"glob", glob}}}}};
    (*ledger)["apps"] = apps;
    write(ledgerPath(), encodeCompact(*ledger));
    ASSERT_FALSE(localfs::testing::plant(dataDir(), files));
  }

  std::string dataDir() const { return home.root() + "/data"; }
  std::string realData() const { return std::filesystem::canonical(dataDir()).string(); }
  std::string lockDir() const { return home.root() + "/localappdata/kiv/locks"; }
  std::string ledgerPath() const { return lockDir() + "/_account.json"; }
  std::string journalPath() const { return lockDir() + "/_account.restoring"; }
  std::string backups() const { return home.backupsDir(); }
  std::string ledgerAccount() const {
    auto j = parseJson(read(ledgerPath()));
    return j && (*j)["account_id"].is_string() ? (*j)["account_id"].get<std::string>() : "";
  }

  static std::string read(const std::string& p) { return localfs::testing::readFile(p).value_or(""); }
  static void write(const std::string& p, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    ASSERT_FALSE(localfs::testing::writeFile(p, data));
  }

  std::unique_ptr<testing::DevServer> server;
  KivHome home;
  std::string aliceID;
};

}  // namespace kiv::e2e
