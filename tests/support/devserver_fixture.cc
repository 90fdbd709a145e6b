#include "tests/support/devserver_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "base/format.h"

namespace kiv::testing {

namespace {

constexpr int kStartTimeoutMs = 15000;

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-devserver-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

// Reads the first line of fd within the time-out.
Result<std::string> firstLine(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (line.find('\n') == std::string::npos) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) return fail(newError("kiv-devserver did not report its addresses in time"));
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return fail(newError("kiv-devserver exited before reporting its addresses"));
    line.push_back(c);
  }
  line.pop_back();
  return line;
}

std::string field(const std::string& line, const std::string& key) {
  size_t at = line.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return line.substr(at, line.find(' ', at) - at);
}

}  // namespace

DevServerControl::DevServerControl(std::string baseURL) : base_(std::move(baseURL)) {}

Result<Json> DevServerControl::call(const std::string& method, const std::string& path,
                                    const Json& body) {
  httplib::Client cli(base_);
  cli.set_read_timeout(30, 0);
  httplib::Result res = method == "GET"
                            ? cli.Get(path.c_str())
                            : cli.Post(path.c_str(), encodeCompact(body), "application/json");
  if (!res) {
    return fail(errorf("control %s %s: %s", method, path, httplib::to_string(res.error())));
  }
  if (res->status >= 300) {
    return fail(errorf("control %s %s: HTTP %d %s", method, path, res->status, res->body));
  }
  auto j = parseJson(res->body);
  if (!j) return fail(errorf("control %s %s: %w", method, path, j.error()));
  return *j;
}

Result<std::string> DevServerControl::raw(const std::string& method, const std::string& path,
                                          const std::string& body) {
  httplib::Client cli(base_);
  cli.set_read_timeout(30, 0);
  httplib::Result res = method == "GET" ? cli.Get(path.c_str())
                                        : cli.Put(path.c_str(), body, "application/octet-stream");
  if (!res) {
    return fail(errorf("control %s %s: %s", method, path, httplib::to_string(res.error())));
  }
  if (res->status >= 300) {
    return fail(errorf("control %s %s: HTTP %d %s", method, path, res->status, res->body));
  }
  return res->body;
}

Result<Json> DevServerControl::setCloudSave(const std::string& user, const std::string& app,
                                            const std::string& bytes, const std::string& sha256) {
  httplib::Params q = {{"app", app}, {"username", user}};
  if (!sha256.empty()) q.emplace("sha256", sha256);
  KIV_ASSIGN(std::string answer, raw("PUT", httplib::append_query_params("/control/cloud-save", q), bytes));
  auto j = parseJson(answer);
  if (!j) return fail(errorf("control PUT /control/cloud-save: %w", j.error()));
  return *j;
}

Result<Json> DevServerControl::deleteCloudSave(const std::string& user, const std::string& app) {
  return call("POST", "/control/cloud-save", {{"app", app}, {"username", user}, {"delete", true}});
}

Result<CloudSaveInfo> DevServerControl::cloudSave(const std::string& user, const std::string& app) {
  httplib::Params q = {{"app", app}, {"username", user}};
  KIV_ASSIGN(Json j, call("GET", httplib::append_query_params("/control/cloud-save", q), nullptr));
  CloudSaveInfo out;
  out.exists = j.value("exists", false);
  if (!out.exists) return out;
  out.sha256 = j.value("sha256", "");
  out.objectSHA256 = j.value("object_sha256", "");
  out.sizeBytes = j.value("size_bytes", int64_t(0));
  out.updatedAt = j.value("updated_at", "");
  out.s3Key = j.value("s3_key", "");
  KIV_ASSIGN(out.bytes, raw("GET", httplib::append_query_params("/control/cloud-save/bytes", q), ""));
  return out;
}

Result<Json> DevServerControl::seed(const Json& seed) { return call("POST", "/control/seed", seed); }

Result<Json> DevServerControl::approveDevice(const std::string& username,
                                             const std::string& userCode) {
  return call("POST", "/control/device/approve", {{"username", username}, {"user_code", userCode}});
}

Result<Json> DevServerControl::denyDevice(const std::string& userCode) {
  return call("POST", "/control/device/deny", {{"user_code", userCode}});
}

Result<Json> DevServerControl::devices() { return call("GET", "/control/devices", nullptr); }

Result<Json> DevServerControl::settings(const Json& changes) {
  return call("POST", "/control/settings", changes);
}

Result<Json> DevServerControl::expireAccessTokens(const std::string& username) {
  return call("POST", "/control/tokens/expire", {{"username", username}});
}

Result<Json> DevServerControl::injectFault(const Json& fault) {
  return call("POST", "/control/faults", fault);
}

Result<Json> DevServerControl::clearFaults() {
  return call("POST", "/control/faults/clear", Json::object());
}

Result<Json> DevServerControl::requests() { return call("GET", "/control/requests", nullptr); }

Result<Json> DevServerControl::resetRequests() {
  return call("POST", "/control/requests/clear", Json::object());
}

Result<std::unique_ptr<DevServer>> DevServer::start(DevServerOptions opts) {
  std::string dir = makeTempDir();
  if (dir.empty()) return fail(newError("devserver fixture: cannot make a temporary folder"));
  std::vector<std::string> args = {KIV_DEVSERVER_PATH, "--listen", "127.0.0.1:0",
                                   "--storage-listen", "127.0.0.1:0", "--data", dir + "/data",
                                   "--control"};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::string logPath = dir + "/server.log";

  int pipeFDs[2];
  if (pipe2(pipeFDs, O_CLOEXEC) != 0) return fail(newError("devserver fixture: pipe failed"));
  pid_t pid = fork();
  if (pid < 0) return fail(newError("devserver fixture: fork failed"));
  if (pid == 0) {
    // A test process that dies without its destructors takes the server
    // along instead of leaving it running.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(pipeFDs[1], 1);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) dup2(log, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFDs[1]);
  auto line = firstLine(pipeFDs[0]);
  std::string base = line ? field(*line, "api") : "";
  std::string storage = line ? field(*line, "storage") : "";
  std::unique_ptr<DevServer> srv(new DevServer(pid, pipeFDs[0], dir, base, storage));
  if (!line) return fail(errorf("%w; its log:\n%s", line.error(), srv->logText()));
  if (base.empty() || storage.empty()) {
    return fail(errorf("kiv-devserver printed %q, not its addresses", *line));
  }
  return srv;
}

DevServer::DevServer(pid_t pid, int out, std::string dir, std::string base, std::string storage)
    : pid_(pid), out_(out), dir_(std::move(dir)), base_(std::move(base)),
      storage_(std::move(storage)), control_(base_) {}

DevServer::~DevServer() {
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; i++) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  close(out_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string DevServer::logText() const {
  std::ifstream in(dir_ + "/server.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Json demoSeed() {
  return Json::parse(R"json({
    "users": [
      {"username": "alice", "email": "alice@example.com", "password": "alice-password",
       "is_developer": true},
      {"username": "bob", "email": "bob@example.com", "password": "bob-password",
       "is_developer": false}],
    "teams": [{"slug": "studio", "name": "Studio",
               "members": [{"username": "alice", "role": "owner"}]}],
    "apps": [{"slug": "demo-game", "name": "Demo Game", "team": "studio",
              "save_paths": {"windows": ["{APPDATA}/DemoGame/**"],
                             "linux": ["{XDG_DATA_HOME}/demo-game/**"]}}],
    "team_tokens": [{"team": "studio", "name": "ci", "token": "kiv_tt_studio_test_token"}]
  })json");
}

}  // namespace kiv::testing
