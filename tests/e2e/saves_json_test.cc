// --json of the saves commands for scripts and players' tools: status,
// push, pull and sync print one JSON object on standard output, whose
// fields say what the text says; errors stay as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/e2e/run_kiv.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

std::string nativeOS() { return kivIsWindows() ? "windows" : "linux"; }
std::string otherOS() { return kivIsWindows() ? "linux" : "windows"; }

// The declared save folder: below which root variable, and the path below it.
struct saveFolder {
  std::string rootDir, decl, glob;
};
saveFolder demoFolder() {
  if (kivIsWindows()) return {"appdata", "{APPDATA}/DemoGame/**", "DemoGame/**"};
  return {"data", "{XDG_DATA_HOME}/demo-game/**", "demo-game/**"};
}

Json seed() {
  return Json{{"users", {{{"username", "alice"}, {"email", "alice@example.com"}, {"password", "alice-password"}}}},
              {"teams",
               {{{"slug", "studio"}, {"name", "Studio"}, {"members", {{{"username", "alice"}, {"role", "owner"}}}}}}},
              {"apps",
               {{{"slug", "demo-game"}, {"name", "Demo"}, {"team", "studio"},
                 {"save_paths", {{nativeOS(), {demoFolder().decl}}}}},
                {{"slug", "off-game"}, {"name", "Off"}, {"team", "studio"},
                 {"save_paths", {{otherOS(), {"{HOME}/off/**"}}}}}}}};
}

class SavesJSON : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testing::DevServer::startSeeded(seed());
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    for (KivHome* h : {&a_, &b_}) {
      h->set("KIV_API_BASE", server_->baseURL());
      ASSERT_TRUE(succeeded(h->run({"login", "--email", "alice@example.com", "--password", "alice-password"})));
    }
  }

  static std::string saveDir(const KivHome& h) {
    return h.root() + "/" + demoFolder().rootDir + "/" + demoFolder().glob.substr(0, demoFolder().glob.find('/'));
  }
  static void putSave(const KivHome& h, const std::string& name, const std::string& content) {
    fs::create_directories(saveDir(h));
    std::ofstream(saveDir(h) + "/" + name, std::ios::binary) << content;
  }
  // Runs kiv and parses its standard output as one JSON object.
  static Json result(const KivHome& h, const std::vector<std::string>& args) {
    KivRun r = h.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    Json j = Json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.out;
    return j;
  }

  std::unique_ptr<testing::DevServer> server_;
  KivHome a_, b_;
};

TEST_F(SavesJSON, StatusPushPullAndSync) {
  putSave(a_, "slot1.sav", "level 3");
  Json st = result(a_, {"saves", "status", "demo-game", "--json"});
  std::string root = KivHome::kivPath(a_.root() + "/" + demoFolder().rootDir);
  std::string sep = kivIsWindows() ? "\\" : "/";
  // The root is joined to the declared path with the host's separator, as
  // the other listings of save folders show it.
  std::string glob = demoFolder().glob;
  EXPECT_EQ(st, Json({{"app", "demo-game"},
                      {"os", nativeOS()},
                      {"declared", true},
                      {"local_files", 1},
                      {"local_fingerprint", st["local_fingerprint"]},
                      {"local_error", nullptr},
                      {"cloud_sha256", ""},
                      {"status", "local-ahead"},
                      {"verdict", "local-ahead (run: kiv saves push)"},
                      {"notes", Json::array()},
                      {"save_folders", {{{"root", root}, {"glob", glob}, {"path", root + sep + glob}}}}}))
      << st.dump(2);
  EXPECT_TRUE(std::regex_match(st["local_fingerprint"].get<std::string>(), std::regex("[0-9a-f]{64}")));

  Json pushed = result(a_, {"saves", "push", "demo-game", "--json"});
  EXPECT_EQ(pushed["app"], "demo-game");
  EXPECT_EQ(pushed["done"], "pushed");
  EXPECT_EQ(pushed["files"], 1);
  EXPECT_GT(pushed["size_bytes"].get<int64_t>(), 0);
  EXPECT_EQ(pushed["kept_files"], 0);
  EXPECT_EQ(pushed["kept_folder"], nullptr);
  std::string sha = pushed["sha256"];
  EXPECT_EQ(result(a_, {"saves", "status", "demo-game", "--json"})["cloud_sha256"], sha);

  // Another computer with other bytes in the file: a forced pull keeps them
  // first and names the folder of copies.
  putSave(b_, "slot1.sav", "level 1");
  Json pulled = result(b_, {"saves", "pull", "demo-game", "--force", "--json"});
  EXPECT_EQ(pulled["done"], "pulled") << pulled.dump(2);
  EXPECT_EQ(pulled["files"], 1);
  EXPECT_EQ(pulled["sha256"], sha);
  EXPECT_EQ(pulled["kept_files"], 1);
  ASSERT_TRUE(pulled["kept_folder"].is_string()) << pulled.dump(2);
  Json synced = result(b_, {"saves", "sync", "--json", "demo-game"});
  EXPECT_EQ(synced["done"], "in-sync") << synced.dump(2);
  EXPECT_EQ(synced["sha256"], sha);

  EXPECT_EQ(result(a_, {"saves", "status", "off-game", "--json"})["status"], "off");
}

TEST_F(SavesJSON, ErrorsStayOnStandardError) {
  for (const char* sub : {"status", "push", "pull", "sync"}) {
    KivRun plain = a_.run({"saves", sub, "no-such-game"});
    KivRun json = a_.run({"saves", sub, "no-such-game", "--json"});
    EXPECT_EQ(json.status, plain.status) << sub;
    EXPECT_EQ(json.status, 1) << sub;
    EXPECT_EQ(json.out, "") << sub;
    EXPECT_EQ(json.err, plain.err) << sub;
  }
}

}  // namespace
}  // namespace kiv::e2e
