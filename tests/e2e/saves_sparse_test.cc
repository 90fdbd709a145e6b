// kiv saves pull of cloud saves that GNU tar made with --sparse, in each of
// its sparse forms: the sparse file is never restored (its member holds the
// data without the holes), it is listed as not placed, and the other files
// are restored whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "tests/e2e/saves_computers.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

// A 3 MiB file with 4 bytes at each end and a hole between.
void writeSparse(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f << "head";
  f.seekp((3 << 20) - 4);
  f << "tail";
}

TEST(SavesSparse, SparseMembersAreListedAndNeverRestored) {
  std::optional<std::string> tar = platform::findExecutable("tar");
  if (!tar) GTEST_SKIP() << "needs GNU tar";
  auto srv = testing::DevServer::startSeeded(testing::demoSeed());
  ASSERT_TRUE(srv) << srv.error().message();
  Computer pc((*srv)->baseURL());

  // The tree as the archive names it, made once.
  const std::string tree = pc.home.root() + "/tree";
  const std::string big = Computer::member("big.sav"), small = Computer::member("small.sav");
  writeSparse(tree + "/" + big);
  std::ofstream(tree + "/" + small, std::ios::binary) << "small save";

  struct Case {
    const char* form;
    std::vector<std::string> flags;
  } cases[] = {
      {"old GNU sparse headers", {"--format=gnu"}},
      {"PAX 1.0", {"--format=posix", "--sparse-version=1.0"}},
      {"PAX 0.1", {"--format=posix", "--sparse-version=0.1"}},
      {"PAX 0.0", {"--format=posix", "--sparse-version=0.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string archive = pc.home.root() + "/save.tgz";
    std::vector<std::string> args = {"--sparse", "-czf", archive, "-C", tree};
    args.insert(args.begin(), c.flags.begin(), c.flags.end());
    args.push_back(big);
    args.push_back(small);
    auto made = platform::runCaptured(*tar, args, std::nullopt, "");
    ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error().message());
    auto set = (*srv)->control().setCloudSave(kPlayer, kGame, Computer::readAll(archive));
    ASSERT_TRUE(set) << set.error().message();

    KivRun r = pc.kiv({"saves", "pull", kGame, "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "restored 1 file(s); 1 could not be placed on this machine:\n  " + big +
                         "\nerror: cloud save only partly restored for " + Computer::os() +
                         "; sync state not recorded\n");
    EXPECT_EQ(pc.saves(), (std::map<std::string, std::string>{{"small.sav", "small save"}}));
    fs::remove_all(pc.saveDir());
  }
}

}  // namespace
}  // namespace kiv::e2e
