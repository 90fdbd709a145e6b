#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/format.h"
#include "platform/env.h"
#include "platform/posix/errno_text.h"
#include "platform/process.h"

extern char** environ;

namespace kiv::platform {
namespace {

// A startError: a name that was not found (127 in a shell) or a file that
// can't be run (126).
Error spawnError(const std::string& program, int code) {
  StartFailure why = (code == ENOENT || code == ENOTDIR) ? StartFailure::notFound : StartFailure::notExecutable;
  return makeError<startError>(program, posix::errnoText(code), why);
}

// argv for posix_spawn; the strings must outlive the call.
std::vector<char*> makeArgv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The program name takes argv[0], so "sh" with {"-c", "x"} becomes sh, -c, x and the closing
  // null.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Spawn actions; the child keeps no descriptor beyond its three streams
// (no socket or file of this program leaks into a browser).
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  void closeOthers() { ::posix_spawn_file_actions_addclosefrom_np(&fa_, 3); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Setting fd to -1 makes a second call harmless and marks the stream as finished for the poll loop
// in runCaptured.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// ---- an attached child ---------------------------------------------------------

// The child that SIGTERM and SIGHUP are sent on to; 0 when there is none.
// Set and cleared only while those signals are blocked, so a handler never
// sends to a process that has been reaped (whose number may be reused).
std::atomic<pid_t> gAttached{0};

void forwardToChild(int sig) {
  int saved = errno;
  if (pid_t pid = gAttached.load()) ::kill(pid, sig);
  errno = saved;
}

// The terminal's interrupt reaches the child by itself; this process only
// waits through it.
void waitThrough(int) {}

constexpr int kAttachedSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// This process's handling of the signals above while a child runs, and
// what it was before.
class AttachedSignals {
 public:
  AttachedSignals() {
    sigemptyset(&set_);
    for (int sig : kAttachedSignals) sigaddset(&set_, sig);
    ::pthread_sigmask(SIG_BLOCK, &set_, &unblocked_);
    for (size_t i = 0; i < std::size(kAttachedSignals); i++) {
      int sig = kAttachedSignals[i];
      ::sigaction(sig, nullptr, &old_[i]);
      // Ignored (nohup, a background job): it stays ignored, and the child
      // inherits that as a shell's child would.
      if (old_[i].sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = (sig == SIGTERM || sig == SIGHUP) ? forwardToChild : waitThrough;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(sig, &sa, nullptr);
    }
  }
  ~AttachedSignals() {
    block();
    // A signal that came after the child ended waits for the usual
    // handling, which it gets when the mask comes back.
    for (size_t i = 0; i < std::size(kAttachedSignals); i++) ::sigaction(kAttachedSignals[i], &old_[i], nullptr);
    ::pthread_sigmask(SIG_SETMASK, &unblocked_, nullptr);
  }
  // The mask the child starts with: this process's own before the child.
  const sigset_t& childMask() const { return unblocked_; }
  void block() { ::pthread_sigmask(SIG_BLOCK, &set_, nullptr); }
  void unblock() { ::pthread_sigmask(SIG_SETMASK, &unblocked_, nullptr); }

 private:
  sigset_t set_, unblocked_;
  struct sigaction old_[std::size(kAttachedSignals)];
};

}  // namespace

Result<int> runAttached(const std::string& program, const std::vector<std::string>& args) {
  AttachedSignals signals;
  FileActions fa;
  fa.closeOthers();
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  ::posix_spawnattr_setsigmask(&attr, &signals.childMask());
  auto argv = makeArgv(program, args);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, program.c_str(), fa.get(), &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(spawnError(program, rc));

  gAttached.store(pid);
  signals.unblock();
  // Waited for without reaping it, so that the number stays the child's
  // until nothing can send to it any more.
  siginfo_t info{};
  int waited;
  do {
    waited = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  int waitErr = errno;
  signals.block();
  gAttached.store(0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errorf("wait %s: %s", program, posix::errnoText(waited < 0 ? waitErr : errno)));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<std::string> findExecutable(const std::string& program) {
  // A name with a slash is taken as a path and PATH is not consulted.
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  std::string path = getEnv("PATH");
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    // An empty entry means the current directory: "/a::/b" tries /a/program, ./program, then
    // /b/program.
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st;
    // Directories can pass the X_OK test too, so the regular file check is needed.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

Error startDetached(const std::string& program, const std::vector<std::string>& args) {
  FileActions fa;
  for (int fd = 0; fd <= 2; fd++) {
    ::posix_spawn_file_actions_addopen(fa.get(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Actions run in the order they were added, so the close comes after 0 to 2 are in place.
  fa.closeOthers();
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // Its own process group, so that an interrupt of this program does not
  // reach the browser it started.
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  auto argv = makeArgv(program, args);
  pid_t pid;
  // glibc reports a failed exec (a missing program) as the result here.
  int rc = ::posix_spawnp(&pid, program.c_str(), fa.get(), &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return spawnError(program, rc);
  return {};
}

Error openURL(const std::string& url) {
  auto opener = findExecutable("xdg-open");
  if (!opener) return newError("open " + url + ": xdg-open not found");
  // The path found holds a slash, so posix_spawnp does not search again; url is passed as one
  // argument, with no shell to interpret it.
  return startDetached(*opener, {url});
}

Result<ProcessResult> runCaptured(const std::string& program, const std::vector<std::string>& args,
                                  const std::optional<std::vector<std::string>>& env,
                                  const std::string& input) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return fail(spawnError(program, errno));
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    // The closes below may overwrite errno, so it is saved first.
    int e = errno;
    ::close(inPipe[0]), ::close(inPipe[1]);
    return fail(spawnError(program, e));
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(inPipe[0]), ::close(inPipe[1]), ::close(outPipe[0]), ::close(outPipe[1]);
    return fail(spawnError(program, e));
  }
  FileActions fa;
  ::posix_spawn_file_actions_adddup2(fa.get(), inPipe[0], 0);
  ::posix_spawn_file_actions_adddup2(fa.get(), outPipe[1], 1);
  ::posix_spawn_file_actions_adddup2(fa.get(), errPipe[1], 2);
  fa.closeOthers();

  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    // An env that is given but empty leaves just this null, and the child starts with no
    // variables.
    envp.push_back(nullptr);
  }
  auto argv = makeArgv(program, args);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, program.c_str(), fa.get(), nullptr, argv.data(),
                          env ? envp.data() : environ);
  ::close(inPipe[0]), ::close(outPipe[1]), ::close(errPipe[1]);
  // The child's ends are closed in this process by now; a write end of out or err left open here
  // would keep read from ever reporting end of file.
  int fds[3] = {inPipe[1], outPipe[0], errPipe[0]};
  if (rc != 0) {
    for (int& fd : fds) closeFd(fd);
    return fail(spawnError(program, rc));
  }

  // A child that stops reading its input must not kill this process.
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  ProcessResult res;
  size_t written = 0;
  // With nothing to feed, closing at once lets the child see end of input.
  if (input.empty()) closeFd(fds[0]);
  while (fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0) {
    struct pollfd p[3];
    // poll skips negative descriptors and reports no events for them, so finished streams can keep
    // their place in the array.
    for (int i = 0; i < 3; i++) p[i] = {fds[i], short(i == 0 ? POLLOUT : POLLIN), 0};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0] >= 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(fds[0], input.data() + written, input.size() - written);
      if (n > 0) written += size_t(n);
      // A failed write, as when the child stopped reading, ends the feeding but not the run: its
      // output and status are still collected.
      if (n < 0 || written == input.size()) closeFd(fds[0]);
    }
    for (int i = 1; i < 3; i++) {
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      // A hangup can arrive with bytes still in the pipe, so the stream is closed only when read
      // returns 0 or fails for a reason other than EINTR.
      if (n > 0) {
        (i == 1 ? res.out : res.err).append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        closeFd(fds[i]);
      }
    }
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errorf("wait %s: %s", program, posix::errnoText(errno)));
  }
  // A child killed by SIGKILL (9) gives 137.
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

int64_t currentProcessID() { return ::getpid(); }

bool processExists(int64_t pid) {
  if (pid <= 0 || pid != int64_t(pid_t(pid))) return false;
  // Signal 0 checks only; EPERM means the process exists and is another
  // user's.
  return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

}  // namespace kiv::platform
