// kiv saves pull against a server that stops answering: a download that
// stops halfway and a server that never takes the connection. Each pull
// ends after the stall time with one line, and the next sync finds the
// locks free.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/test_server.h"
#include "tests/e2e/saves_computers.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {
namespace {

// The platform server behind a server of the test's own, which passes
// every request on, except that while stalling it answers the save
// download with the first 10 of 100000 bytes and then nothing.
class StallingFront {
 public:
  explicit StallingFront(const std::string& upstream) : upstream_(upstream) {
    auto& s = server_.http();
    s.Get("/v1/apps/demo-game/saves/download", [this](const httplib::Request& req, httplib::Response& res) {
      if (!stalling_) return forward(req, res);
      res.set_content_provider(100000, "application/gzip", [this](size_t, size_t, httplib::DataSink& sink) {
        sink.write("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
        while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      });
    });
    auto any = [this](const httplib::Request& req, httplib::Response& res) { forward(req, res); };
    s.Get(".*", any);
    s.Post(".*", any);
    s.Put(".*", any);
    s.Delete(".*", any);
    s.Patch(".*", any);
    server_.start();
  }
  ~StallingFront() { released_ = true; }

  std::string base() const { return server_.base(); }
  void stall(bool on) { stalling_ = on; }

 private:
  void forward(const httplib::Request& req, httplib::Response& res) {
    httplib::Client up(upstream_);
    httplib::Request out;
    out.method = req.method;
    out.path = req.target;
    for (const auto& [k, v] : req.headers) {
      if (k == "Host" || k == "Content-Length" || k.starts_with("REMOTE_") || k.starts_with("LOCAL_")) continue;
      out.headers.emplace(k, v);
    }
    out.body = req.body;
    auto got = up.send(out);
    if (!got) {
      res.status = 502;
      return;
    }
    res.status = got->status;
    for (const auto& [k, v] : got->headers) {
      if (k != "Content-Length" && k != "Transfer-Encoding" && k != "Connection" && k != "Keep-Alive") {
        res.headers.emplace(k, v);
      }
    }
    res.body = got->body;
  }

  std::string upstream_;
  std::atomic<bool> stalling_{false};
  std::atomic<bool> released_{false};
  net::testing::TestServer server_;
};

TEST(SavesStall, StalledOrUnansweringServerEndsThePullAndFreesTheLocks) {
  auto srv = testing::DevServer::startSeeded(testing::demoSeed());
  ASSERT_TRUE(srv) << srv.error().message();
  StallingFront front((*srv)->baseURL());
  net::testing::UnansweringListener hung;
  ASSERT_NE(hung.port(), 0);

  Computer a((*srv)->baseURL()), b(front.base());
  a.write("slot1.sav", "first slot");
  ASSERT_EQ(a.kiv({"saves", "push", kGame}).status, 0);
  b.home.set("KIV_HTTP_STALL_SECONDS", "2");

  struct Case {
    const char* name;
    std::function<void()> arrange, undo;
    std::string err;  // its pattern
  } cases[] = {
      {"the download stops halfway", [&] { front.stall(true); }, [&] { front.stall(false); },
       "error: download save: the connection stalled: no data moved for 2 seconds\n"},
      {"no connection is taken",
       [&] {
         // A token of its own, so that no check of the stored sign-in
         // against the server comes first.
         b.home.set("KIV_API_BASE", hung.base());
         b.home.set("KIV_TOKEN", "any-token");
       },
       [&] {
         b.home.set("KIV_API_BASE", front.base());
         b.home.unset("KIV_TOKEN");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto start = std::chrono::steady_clock::now();
    KivRun r = b.kiv({"saves", "pull", kGame});
    auto took = std::chrono::steady_clock::now() - start;
    c.undo();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.starts_with("error: ") && r.err.ends_with(": no connection within 2 seconds\n") &&
                  r.err.find('\n') == r.err.size() - 1)
          << r.err;
    }
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(b.saves().empty());

    // The next sync takes the locks at once and finishes.
    r = b.kiv({"saves", "pull", kGame});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(b.saves(), (std::map<std::string, std::string>{{"slot1.sav", "first slot"}}));
    std::filesystem::remove_all(b.saveDir());
    std::filesystem::remove_all(b.stateRoot());
  }
}

}  // namespace
}  // namespace kiv::e2e
