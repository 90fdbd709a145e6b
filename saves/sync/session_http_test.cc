// Opening a session against an HTTP server of the test's own.
#include <gtest/gtest.h>

#include <atomic>

#include "base/config.h"
#include "localfs/testing/tempdir.h"
#include "net/test_server.h"
#include "saves/sync/session.h"

namespace kiv {
namespace {

using localfs::testing::TempDir;

// Answers the two API requests from a local server and opens sessions in a temporary lock folder.
// The handlers read metadata_, me_ and meStatus_ at each request, so a test can change an answer
// between two opens without restarting the server.
class SessionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Get(R"(/v1/apps/([^/]+)/saves/metadata)", [this](const httplib::Request& req,
                                                                     httplib::Response& res) {
      lastSlug_ = req.matches[1];
      protocol_ = req.get_header_value("Kiv-Save-Protocol");
      res.set_content(metadata_, "application/json");
    });
    server_.http().Get("/v1/me", [this](const httplib::Request&, httplib::Response& res) {
      ++meCalls_;
      res.status = meStatus_;
      res.set_content(me_, "application/json");
    });
    server_.start();
    // The upper-case host and the trailing slash are deliberate: the owner must still come out in
    // normalized form.
    env_.set("KIV_API_BASE", server_.base("LOCALHOST") + "/");
    c_.AccessToken = "tok";
  }
  Result<syncSession> open(std::string_view slug = "My Game") { return beginSyncIn(dir_.path(), c_, slug); }
  // The app lock and the sync lock are free again.
  void expectReleased(std::string_view slug = "My Game") {
    auto app = localfs::tryLockFileIn(dir_.path(), localfs::appLockName(slug));
    // The outer value says that the attempt itself worked, the inner one that the lock was
    // obtained; a lock held elsewhere gives true and then false.
    EXPECT_TRUE(app && *app);
    auto sync = localfs::tryLockFileIn(dir_.path(), "_sync.lock");
    EXPECT_TRUE(sync && *sync);
  }

  net::testing::TestServer server_;
  net::testing::ScopedEnv env_;
  TempDir dir_;
  creds c_;
  std::string metadata_ = R"({"exists":true,"sha256":"abc","size_bytes":12,"updated_at":"t",
      "save_paths":{"windows":["{APPDATA}/G/**"],"linux":["{XDG_DATA_HOME}/g/**"]}})";
  std::string me_ = R"({"id":"acct-7","username":"player"})";
  int meStatus_ = 200;
  // Atomic because the handler counts on a server thread while the test reads on its own.
  std::atomic<int> meCalls_ = 0;
  std::string lastSlug_, protocol_;
};

TEST_F(SessionServer, OpensWithMetadataAndAccount) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->off);
  // The space travels escaped in the request path and is decoded by the server before the route is
  // matched, so this shows that the slug arrived whole as one segment.
  EXPECT_EQ(lastSlug_, "My Game");
  EXPECT_EQ(protocol_, "2");
  EXPECT_TRUE(s->meta.Exists);
  EXPECT_EQ(s->meta.cloudSHA(), "abc");
  EXPECT_EQ(s->meta.SizeBytes, 12);
  EXPECT_EQ(s->meta.SavePaths.at("linux"), std::vector<std::string>{"{XDG_DATA_HOME}/g/**"});
  EXPECT_EQ(s->owner, (saveOwner{normalizeServer(server_.base("localhost")), "acct-7"}));
  EXPECT_EQ(s->name, "player");
  // Both locks are held until unlock.
  auto busy = localfs::tryLockFileIn(dir_.path(), "_sync.lock");
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  s->unlock();
  expectReleased();
}

TEST_F(SessionServer, NoDeclarationForThisOSIsOffWithoutAskingTheAccount) {
  // Declares paths for the other system only, so on Linux the answer lists just "windows" and the
  // session has nothing to sync.
  std::string other = kWindows ? "linux" : "windows";
  metadata_ = R"({"exists":false,"save_paths":{")" + other + R"(":["{HOME}/g/*"]}})";
  auto s = open();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->off);
  EXPECT_EQ(s->owner, saveOwner{});
  EXPECT_EQ(meCalls_, 0);
  // An empty list is a declaration.
  metadata_ = R"({"save_paths":{")" + std::string(nativeOSKey) + R"(":[]}})";
  // Has to come before the assignment: open() runs while the old session still exists, and would
  // otherwise wait for the app lock that this very test holds and then fail.
  s->unlock();
  s = open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->off);
  EXPECT_EQ(meCalls_, 1);
}

// Rows with an empty me end at the metadata, by an error or by being off, so the account is never
// asked for. Rows that reach the account declare empty lists for both systems, which makes them
// take the same way on either one.
TEST_F(SessionServer, BadAnswersReleaseBothLocks) {
  struct Case {
    std::string metadata, me;
    int meStatus;
    std::string err;
  } cases[] = {
      {R"({"save_paths":null})", "", 200, "save_paths must be an object, not null"},
      {R"({"save_paths":{"windows":"x"}})", "", 200,
       "save_paths must be an object of windows/linux path lists; send {} to clear"},
      {R"([1,2])", "", 200, "read the save metadata of My Game: expected an object, got array"},
      {R"({"exists":"yes"})", "", 200,
       "read the save metadata of My Game: json: cannot unmarshal string into field \"exists\" of type bool"},
      {R"({"save_paths":{}})", "", 200, "cloud"},
      {R"({"save_paths":{"windows":[],"linux":[]}})", R"({"username":"p"})", 200,
       "identify the account: the server returned no id"},
      {R"({"save_paths":{"windows":[],"linux":[]}})", R"({"id":5})", 200,
       "identify the account: json: cannot unmarshal number into field \"id\" of type string"},
      {R"({"save_paths":{"windows":[],"linux":[]}})", R"({"error":{"code":"unauthorized","message":"no"}})", 401,
       "identify the account: HTTP 401 unauthorized: no"},
  };
  for (const auto& c : cases) {
    metadata_ = c.metadata;
    me_ = c.me;
    meStatus_ = c.meStatus;
    auto s = open();
    // "cloud" is no expected message but marks the row whose session opens and is off.
    if (c.err == "cloud") {
      // No declaration at all: off, not an error.
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_TRUE(s->off);
      // The session is destroyed at the end of this pass, which frees the locks that the next
      // row's open() needs.
      continue;
    }
    ASSERT_FALSE(s) << c.metadata;
    EXPECT_EQ(s.error().message(), c.err);
    // The failed result is still in scope here, so the locks must have been freed inside
    // beginSyncIn and not by a later destructor.
    expectReleased();
  }
}

}  // namespace
}  // namespace kiv
