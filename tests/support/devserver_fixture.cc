/*
 * Forks and execs a kiv-devserver, then learns its addresses from the first line it prints to a
 * pipe on its standard output. The object built from those addresses owns the child, the pipe's
 * read end and the temporary folder, and its destructor stops the child before deleting the
 * folder. Standard error goes to a log in that folder, so the text must be read while the object
 * lives.
 */
#include "tests/support/devserver_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"

namespace kiv::testing {

namespace {

constexpr int kStartTimeoutMs = 15000;

// mkdtemp replaces the X's in tmpl in place, so the same string then holds the real path; an empty
// result means failure.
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
    // A poll that times out or is interrupted returns here, and the deadline check above decides
    // whether to go on.
    if (poll(&p, 1, left) <= 0) continue;
    char c;
    // One byte per read, so nothing after the newline is taken from the pipe.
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
  // For "api=A storage=B" and key "api", at is 4 and the next blank is at 5, giving "A". With no
  // blank after the value, the huge count makes substr run to the end of the line.
  return line.substr(at, line.find(' ', at) - at);
}

}  // namespace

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
    if (opts.fileSizeLimit > 0) {
      rlimit limit{rlim_t(opts.fileSizeLimit), rlim_t(opts.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The copy on descriptor 1 lacks O_CLOEXEC and survives execv, while both original pipe ends
    // close there.
    dup2(pipeFDs[1], 1);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) dup2(log, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails; the pipe then closes and firstLine reports an early exit.
    _exit(127);
  }
  // With the parent's write end still open, read would never see end of file when the child dies.
  close(pipeFDs[1]);
  auto line = firstLine(pipeFDs[0]);
  std::string base = line ? field(*line, "api") : "";
  std::string storage = line ? field(*line, "storage") : "";
  // Built before the checks below, so that each error return stops the child and removes its
  // folder through the destructor.
  std::unique_ptr<DevServer> srv(new DevServer(pid, pipeFDs[0], dir, base, storage));
  if (!line) return fail(errorf("%w; its log:\n%s", line.error(), srv->logText()));
  if (base.empty() || storage.empty()) {
    return fail(errorf("kiv-devserver printed %q, not its addresses", *line));
  }
  return srv;
}

Result<std::unique_ptr<DevServer>> DevServer::startSeeded(const Json& seed, DevServerOptions opts) {
  KIV_ASSIGN(std::unique_ptr<DevServer> srv, start(std::move(opts)));
  if (auto seeded = srv->control().seed(seed); !seeded) return fail(seeded.error());
  return srv;
}

// control_ takes base_, not the moved-from base; this relies on base_ being declared before
// control_.
DevServer::DevServer(pid_t pid, int out, std::string dir, std::string base, std::string storage)
    : pid_(pid), out_(out), dir_(std::move(dir)), base_(std::move(base)),
      storage_(std::move(storage)), control_(base_) {}

DevServer::~DevServer() {
  kill(pid_, SIGTERM);
  int status = 0;
  // Up to 500 waits of 10 ms, about 5 seconds, before SIGKILL.
  for (int i = 0; i < 500; i++) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Marks the child as reaped, so the code below sends no signal to a process id that may be
      // in use again.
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

}  // namespace kiv::testing
