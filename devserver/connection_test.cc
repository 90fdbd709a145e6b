// How the server treats hostile and broken connections, and its data
// folder: raw sockets against a real server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "devserver/crypto.h"
#include "devserver/server.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::devserver {
namespace {

using Clock = std::chrono::steady_clock;

// A raw TCP connection to a "http://127.0.0.1:PORT" URL.
class Socket {
 public:
  explicit Socket(const std::string& url) {
    int port = std::stoi(url.substr(url.rfind(':') + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Socket() { ::close(fd_); }

  bool connected() const { return connected_; }
  // Sends all of data; false once the server no longer takes it.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }
  // What the server sends until it closes the connection or stays silent
  // for the time-out; closed tells which.
  std::string readAll(std::chrono::milliseconds timeout, bool* closed) {
    std::string out;
    *closed = false;
    auto deadline = Clock::now() + timeout;
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return out;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        return out;
      }
      out.append(buf, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Whether the server's answer on s starts with "HTTP/1.1 <status>" and
// the server then closes the connection, within the time-out.
::testing::AssertionResult answersThenCloses(Socket& s, const std::string& status,
                                             std::chrono::seconds timeout) {
  bool closed = false;
  std::string answer = s.readAll(timeout, &closed);
  if (!answer.starts_with("HTTP/1.1 " + status)) {
    return ::testing::AssertionFailure() << "answered " << answer.substr(0, 200);
  }
  if (!closed) return ::testing::AssertionFailure() << "answered " << status << " and left the connection open";
  return ::testing::AssertionSuccess();
}

// The status of a GET of path from the server at url; 0 when it didn't
// answer.
int statusOfGet(const std::string& url, const std::string& path) {
  httplib::Client cli(url);
  auto r = cli.Get(path);
  return r ? r->status : 0;
}

// A server of this process on a fresh data folder.
struct InProcess {
  std::string dir;
  std::unique_ptr<DevServer> srv;
  std::thread runner;

  explicit InProcess(const std::string& name) {
    dir = (std::filesystem::temp_directory_path() / (name + std::to_string(getpid()))).string();
    std::filesystem::remove_all(dir);
  }
  Error start(ConnectionLimits limits = {}) {
    auto s = DevServer::open(
        {.apiPort = 0, .storagePort = 0, .dataDir = dir, .log = false, .limits = limits});
    if (!s) return s.error();
    srv = std::move(*s);
    runner = std::thread([this] { srv->run(); });
    return Error();
  }
  void stop() {
    if (!srv) return;
    srv->stop();
    runner.join();
    srv.reset();
  }
  ~InProcess() {
    stop();
    std::filesystem::remove_all(dir);
  }
};

TEST(DevServerConnections, ChunkedBodiesAndEndlessHeadsAreRefusedUnread) {
  auto srv = kiv::testing::DevServer::start();
  ASSERT_TRUE(srv) << srv.error().message();
  struct Case {
    const char* what;
    std::string head;  // followed by a megabyte of the same byte, never ending a line
    const char* status;
  } cases[] = {
      {"endless chunk-size line",
       "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nf", "411"},
      {"chunked, any case", "PUT /saves/a HTTP/1.1\r\nHost: x\r\ntransfer-encoding : Chunked\r\n\r\nf",
       "411"},
      {"endless header line", "GET /v1/me HTTP/1.1\r\nHost: x\r\nX-Long: a", "431"},
      {"endless request line", "GET /aaaa", "431"},
  };
  for (const std::string& url : {(*srv)->baseURL(), (*srv)->storageURL()}) {
    for (auto& c : cases) {
      Socket s(url);
      ASSERT_TRUE(s.connected());
      s.send(c.head);
      std::string filler(1 << 20, c.head.back());
      s.send(filler);
      EXPECT_TRUE(answersThenCloses(s, c.status, std::chrono::seconds(10))) << url << " " << c.what;
    }
  }
  // The server still answers.
  EXPECT_EQ(statusOfGet((*srv)->baseURL(), "/v1/me"), 401);
}

TEST(DevServerConnections, SlowClientsTimeOutWithoutStarvingOthers) {
  InProcess p("kiv-ds-slow-");
  ConnectionLimits limits;
  limits.head = std::chrono::milliseconds(1500);
  limits.idle = std::chrono::milliseconds(1500);
  ASSERT_TRUE(p.start(limits).ok());
  std::string api = p.srv->apiURL();
  std::vector<std::unique_ptr<Socket>> slow;
  for (int i = 0; i < 100; i++) {
    slow.push_back(std::make_unique<Socket>(api));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET /v1/me HTTP/1.1\r\nHost: x\r\n");
  }
  httplib::Client cli(api);
  cli.set_read_timeout(5, 0);
  auto r = cli.Get("/v1/me");
  ASSERT_TRUE(r) << "a client waited behind the slow ones";
  EXPECT_EQ(r->status, 401);
  // Each slow one is told so and closed once its head is overdue.
  for (auto& s : slow) EXPECT_TRUE(answersThenCloses(*s, "408", std::chrono::seconds(10)));
  // A connection that never sends a byte is closed after the idle time.
  Socket silent(api);
  bool closed = false;
  EXPECT_EQ(silent.readAll(std::chrono::seconds(10), &closed), "");
  EXPECT_TRUE(closed);
}

TEST(DevServerConnections, StopClosesOpenConnections) {
  InProcess p("kiv-ds-stop-");
  ASSERT_TRUE(p.start().ok());  // the default limits: minutes of patience
  std::vector<std::unique_ptr<Socket>> open;
  for (const std::string& url : {p.srv->apiURL(), p.srv->storageURL()}) {
    for (int i = 0; i < 40; i++) {
      open.push_back(std::make_unique<Socket>(url));
      // Half drip a head, half hold a body back.
      open.back()->send(i % 2 ? "GET /v1/me HTTP/1.1\r\nHo"
                              : "PUT /saves/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto stopped = std::async(std::launch::async, [&] { p.stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "stop waited for the clients";
  stopped.wait();
  for (auto& s : open) {
    bool closed = false;
    s->readAll(std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed);
  }
}

// A PUT whose write fails midway (as on a full disk) leaves the rest of its
// body unread. Those bytes must never be taken as requests.
TEST(DevServerConnections, APutThatFailsMidBodyClosesItsConnection) {
  auto srv = kiv::testing::DevServer::startSeeded(kiv::testing::demoSeed(), {.fileSizeLimit = 2 << 20});
  ASSERT_TRUE(srv) << srv.error().message();
  auto& ctl = (*srv)->control();
  httplib::Client api((*srv)->baseURL());
  auto login = api.Post("/v1/auth/login", R"({"email":"alice@example.com","password":"alice-password"})",
                        "application/json");
  ASSERT_TRUE(login && login->status == 200);
  std::string token = parseJson(login->body)->value("access_token", "");
  constexpr size_t kSize = 6 << 20;
  auto pre = api.Post("/v1/apps/demo-game/saves/upload-url",
                      {{"Authorization", "Bearer " + token}, {"Kiv-Save-Protocol", "2"}},
                      R"({"base_sha256":"","force":false,"size_bytes":)" + std::to_string(kSize) + "}",
                      "application/json");
  ASSERT_TRUE(pre && pre->status == 200) << (pre ? pre->body : "");
  std::string url = parseJson(pre->body)->value("upload_url", "");
  std::string target = url.substr(url.find('/', url.find("://") + 3));

  std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string body;
  while (body.size() + smuggled.size() <= kSize) body += smuggled;
  body.resize(kSize, '\n');
  ASSERT_TRUE(ctl.resetRequests());
  Socket s((*srv)->storageURL());
  ASSERT_TRUE(s.connected());
  std::thread sender([&] {
    s.send("PUT " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/gzip\r\n" +
           "Content-Length: " + std::to_string(kSize) + "\r\n\r\n");
    s.send(body);
  });
  EXPECT_TRUE(answersThenCloses(s, "500", std::chrono::seconds(20)));
  sender.join();
  auto log = ctl.requests();
  ASSERT_TRUE(log);
  for (auto& r : (*log)["requests"]) EXPECT_NE(r["path"], "/smuggled") << "the body was read as requests";
  ASSERT_EQ((*log)["requests"].size(), 1u) << log->dump();
  EXPECT_EQ((*log)["requests"][0]["status"], 500);
}

TEST(DevServerData, OneServerPerDataFolder) {
  auto srv = kiv::testing::DevServer::start();
  ASSERT_TRUE(srv) << srv.error().message();
  std::string data = (*srv)->dataDir() + "/data";
  std::string cmd = std::string(KIV_DEVSERVER_PATH) +
                    " --listen 127.0.0.1:0 --storage-listen 127.0.0.1:0 --data " + data + " 2>&1";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  int status = pclose(out);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text, "kiv-devserver: the data folder " + data + " is in use by another kiv-devserver\n");
  // The first one is unharmed.
  EXPECT_EQ(statusOfGet((*srv)->baseURL(), "/control/settings"), 200);
}

TEST(DevServerData, StartTidiesAndClosesTheDataFolder) {
  InProcess p("kiv-ds-tidy-");
  std::filesystem::create_directories(p.dir + "/objects");
  ::chmod(p.dir.c_str(), 0755);
  std::ofstream(p.dir + "/objects/.tmp-0123abcd") << "half an upload";
  std::ofstream(p.dir + "/objects/" + sha256Hex("saves/kept")) << "an object";
  ASSERT_TRUE(p.start().ok());
  EXPECT_FALSE(std::filesystem::exists(p.dir + "/objects/.tmp-0123abcd"));
  EXPECT_TRUE(std::filesystem::exists(p.dir + "/objects/" + sha256Hex("saves/kept")));
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {{p.dir, 0700}, {p.dir + "/objects", 0700}, {p.dir + "/kiv-devserver.db", 0600}};
  for (auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
  }
}

}  // namespace
}  // namespace kiv::devserver
