// The download limit while reading, for an answer that declares no length
// (chunked), from a server of the test's own: the local platform server
// always declares one.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "net/test_server.h"
#include "saves/sync/transfer.h"

namespace kiv {
namespace {

// Past the limit, the server holds the stream after its first bytes over it
// until the download has returned: the download must stop there, not read
// on to the end of the stream. One that read on would wait out the hold and
// return only after the server had sent more.
TEST(DownloadWithoutDeclaredLength, LimitHoldsWhileReading) {
  struct Case {
    int64_t size;
    std::string wantErr;  // "" when accepted
  } cases[] = {
      {maxDownloadBytes, ""},
      {maxDownloadBytes + 1, "download save: over the 68157440-byte limit"},
      {maxDownloadBytes * 4, "download save: over the 68157440-byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    int64_t served = 0;  // on the server's thread only
    std::mutex m;
    std::condition_variable cv;
    bool returned = false;  // guarded by m
    std::string auth;
    net::testing::TestServer server;
    server.http().Get("/v1/apps/demo-game/saves/download", [&](const httplib::Request& req, httplib::Response& res) {
      auth = req.get_header_value("Authorization");
      res.set_chunked_content_provider("application/gzip", [&, size = c.size](size_t, httplib::DataSink& sink) {
        if (served > maxDownloadBytes) {
          std::unique_lock lock(m);
          if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return returned; })) {
            ADD_FAILURE() << "the download read on past the limit";
          }
          return false;
        }
        if (served >= size) {
          sink.done();
          return true;
        }
        std::string chunk(size_t(std::min<int64_t>(1 << 20, size - served)), 'z');
        served += int64_t(chunk.size());
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server.start();
    net::testing::ScopedEnv env;
    env.set("KIV_API_BASE", server.base());
    auto got = downloadSaveBlob("demo-game", "t0k");
    {
      std::lock_guard lock(m);
      returned = true;
    }
    cv.notify_all();
    EXPECT_EQ(auth, "Bearer t0k");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(int64_t(got->size()), c.size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
}

}  // namespace
}  // namespace kiv
