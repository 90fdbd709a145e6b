#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "platform/console.h"
#include "platform/posix/errno_text.h"

namespace kiv::platform {
namespace {

Error osError(int code) { return newError(posix::errnoText(code)); }

// The settings to restore when a signal ends the process mid-read; only
// touched while a read is in progress.
struct termios gSaved;
volatile sig_atomic_t gRestoring = 0;
struct sigaction gOldInt, gOldTerm, gOldQuit;

void restoreAndReraise(int sig) {
  if (gRestoring) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSaved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Puts the terminal into the no-echo, byte-at-a-time mode for one read and
// restores it when destroyed.
class SecretMode {
 public:
  Error enter() {
    if (::tcgetattr(STDIN_FILENO, &gSaved) != 0) return osError(errno);
    struct sigaction sa{};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &gOldInt);
    ::sigaction(SIGTERM, &sa, &gOldTerm);
    ::sigaction(SIGQUIT, &sa, &gOldQuit);
    gRestoring = 1;
    active_ = true;
    struct termios raw = gSaved;
    // Signals stay on so that an interrupt still ends the program (after
    // the handler above has restored the echo).
    raw.c_lflag &= ~(ECHO | ECHONL | ICANON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return osError(errno);
    return {};
  }
  ~SecretMode() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSaved);
    gRestoring = 0;
    ::sigaction(SIGINT, &gOldInt, nullptr);
    ::sigaction(SIGTERM, &gOldTerm, nullptr);
    ::sigaction(SIGQUIT, &gOldQuit, nullptr);
  }

 private:
  bool active_ = false;
};

// Drops the last UTF-8 character of s.
void eraseLast(std::string& s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

}  // namespace

bool stdinIsConsole() { return ::isatty(STDIN_FILENO) == 1; }

Result<std::string> readSecretLine() {
  if (!stdinIsConsole()) return fail(osError(ENOTTY));
  SecretMode mode;
  if (Error err = mode.enter()) return fail(err);
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError(errno));
    }
    if (n == 0 || c == 0x04) {  // end of input (Ctrl-D)
      if (line.empty()) return fail(newError("EOF"));
      return line;
    }
    if (c == '\r' || c == '\n') return line;
    if (c == 0x7f || c == '\b') {
      eraseLast(line);
      continue;
    }
    line.push_back(c);
  }
}

}  // namespace kiv::platform
