// Computers of one player for the cloud-save tests: each is a fresh set of
// user folders (a KivHome) signed in as "bob" against one kiv-devserver,
// with the save folder of the demo app ("demo-game" of demoSeed) and the
// files kiv keeps for itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/e2e/run_kiv.h"
#include "tests/support/devserver_control.h"

namespace kiv::e2e {

inline constexpr const char* kGame = "demo-game";
inline constexpr const char* kPlayer = "bob";

// The requests the server received since its last reset with this method
// and a path matching re.
inline int requestsTo(testing::DevServerControl& control, const std::string& method, const std::string& re) {
  auto r = control.requests();
  EXPECT_TRUE(r) << r.error().message();
  int n = 0;
  if (!r) return n;
  for (const Json& q : (*r)["requests"]) {
    if (q["method"] == method && std::regex_match(q["path"].get<std::string>(), std::regex(re))) n++;
  }
  return n;
}

class Computer {
 public:
  explicit Computer(const std::string& apiBase) {
    home.set("KIV_API_BASE", apiBase);
    KivRun r = home.run({"login", "--email", "bob@example.com", "--password", "bob-password"});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  KivRun kiv(const std::vector<std::string>& args) const { return home.run(args); }

  // Where demo-game keeps its saves: {APPDATA}/DemoGame for the Windows
  // build, {XDG_DATA_HOME}/demo-game otherwise.
  std::string saveDir() const { return home.root() + (kivIsWindows() ? "/appdata/DemoGame" : "/data/demo-game"); }
  // A save file below saveDir() by its root id and folders, as kept copies
  // name it (and as the Windows build names it in the cloud save; demoSeed's
  // two lists pair, so the Linux build stores it as APPDATA/DemoGame/... too).
  static std::string member(const std::string& rel) {
    return (kivIsWindows() ? "APPDATA/DemoGame/" : "XDG_DATA_HOME/demo-game/") + rel;
  }
  // The OS that kiv acts on, as its messages name it.
  static std::string os() { return kivIsWindows() ? "windows" : "linux"; }

  void write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = saveDir() + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  // Every save file below saveDir(), by its path below it. A temporary
  // ".kiv-*.tmp" file that a killed write left behind is no save file.
  std::map<std::string, std::string> saves() const {
    std::map<std::string, std::string> out = filesBelow(saveDir());
    std::erase_if(out, [](const auto& f) {
      return std::regex_search(f.first, std::regex(R"((^|/)\.kiv-\d+\.tmp$)"));
    });
    return out;
  }

  std::string lockDir() const { return home.root() + "/localappdata/kiv/locks"; }
  std::string journalPath() const { return lockDir() + "/demo-game.restoring"; }
  std::string backupsDir() const { return home.backupsDir(); }
  std::string stateRoot() const { return home.configDir() + "/kiv/saves-state"; }
  // The state file of demo-game, or "" when there is none.
  std::string stateFile() const {
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(stateRoot(), ec)) {
      if (e.path().filename() == "demo-game.json") return e.path().string();
    }
    return "";
  }
  std::string stateText() const {
    std::string f = stateFile();
    return f.empty() ? "" : readAll(f);
  }

  static std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static std::map<std::string, std::string> filesBelow(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
      if (e.is_regular_file()) out[std::filesystem::relative(e.path(), dir).generic_string()] = readAll(e.path());
    }
    return out;
  }

  KivHome home;
};

}  // namespace kiv::e2e
