// The account commands as a user runs them: `kiv saves forget` and
// `kiv saves switch-account`, against real files in a fresh set of user
// folders (and the local platform server where a sign-in is needed).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/run_kiv.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A JSON string of a path as kiv writes it in the ledger.
std::string jsonPath(const std::string& p) {
  std::string out = "\"";
  for (char c : p) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class ForgetE2E : public ::testing::Test {
 protected:
  std::string lockDir() const { return home_.root() + "/localappdata/kiv/locks"; }
  std::string ledger() const { return lockDir() + "/_account.json"; }
  KivHome home_;
};

TEST_F(ForgetE2E, StopsTrackingWithoutSignIn) {
  const std::string old = KivHome::kivPath(home_.root() + "/old");
  const std::string kept = KivHome::kivPath(home_.root() + "/kept");
  const std::string sep = kivIsWindows() ? "\\" : "/";
  spit(ledger(), R"({"server":"https://h","account_id":"acc-1","apps":{"g":{"patterns":[{"root":)" + jsonPath(kept) +
                     R"(,"glob":"g/**"},{"root":)" + jsonPath(old) + R"(,"glob":"saves/*.sav"}]},"h":{"patterns":[{"root":)" +
                     jsonPath(old + sep + "sub") + R"(,"glob":"x"}]}}})");
  const std::string before = slurp(ledger());

  // The question, refused.
  auto no = home_.run({"saves", "forget", old}, "n\n");
  EXPECT_EQ(no.out,
            "kiv will stop tracking these save folders (their files stay where they are, and a switch won't back them "
            "up):\n  g: " + old + sep + "saves/*.sav\n  h: " + old + sep + "sub" + sep + "x\nContinue? [y/N] ");
  EXPECT_EQ(no.err, "error: nothing was changed\n");
  EXPECT_EQ(no.status, 1);
  EXPECT_EQ(slurp(ledger()), before);

  // Flags come before the path.
  auto late = home_.run({"saves", "forget", old, "--yes"});
  EXPECT_EQ(late.err, "error: usage: kiv saves forget PATH [--yes]\n");
  EXPECT_EQ(late.status, 1);
  auto rel = home_.run({"saves", "forget", "--yes", "old"});
  EXPECT_EQ(rel.err, "error: old: give the full path, as the switch named it\n");

  auto yes = home_.run({"saves", "forget", "--yes", old + sep + "." + sep});
  EXPECT_EQ(yes.err, "");
  EXPECT_EQ(yes.status, 0);
  EXPECT_EQ(yes.out, "stopped tracking g: " + old + sep + "saves/*.sav\nstopped tracking h: " + old + sep + "sub" +
                         sep + "x\n");
  EXPECT_EQ(slurp(ledger()), R"({"server":"https://h","account_id":"acc-1","apps":{"g":{"patterns":[{"root":)" +
                                 jsonPath(kept) + R"(,"glob":"g/**"}]},"h":{"patterns":[]}}})");

  auto again = home_.run({"saves", "forget", "--yes", old});
  EXPECT_EQ(again.err, "error: kiv doesn't track any saves under " + old + "\n");
  EXPECT_EQ(again.status, 1);
}

}  // namespace
}  // namespace kiv::e2e
