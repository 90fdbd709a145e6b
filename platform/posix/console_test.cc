#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"

namespace kiv::platform {
namespace {

// Runs readSecretLine in a child whose standard input is a terminal, types
// `typed` at it, and returns what it read (or "error: ..."), whether the
// terminal echoed anything, and whether echo was back on afterwards.
struct Typed {
  std::string result;
  std::string echoed;
  bool echoRestored = false;
};

Typed typeAtTerminal(const std::string& typed) {
  Typed t;
  int master, slave;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty";
    return t;
  }
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    ADD_FAILURE() << "pipe";
    return t;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::close(pipefd[0]);
    ::dup2(slave, STDIN_FILENO);
    auto line = readSecretLine();
    struct termios after;
    ::tcgetattr(STDIN_FILENO, &after);
    std::string report = std::string((after.c_lflag & ECHO) ? "1" : "0") +
                         (line ? *line : "error: " + line.error().message());
    (void)!::write(pipefd[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(slave);
  ::close(pipefd[1]);
  // Type only once the child has switched echo off (the master shares the
  // terminal's settings), as a person would after the prompt.
  for (int i = 0; i < 500; i++) {
    struct termios now;
    if (::tcgetattr(master, &now) == 0 && !(now.c_lflag & ECHO)) break;
    ::usleep(10000);
  }
  (void)!::write(master, typed.data(), typed.size());
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) report.append(buf, size_t(n));
  int status;
  ::waitpid(pid, &status, 0);
  // What the terminal showed: nothing should have been echoed.
  while (true) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(master, &fds);
    struct timeval tv{0, 50000};
    if (::select(master + 1, &fds, nullptr, nullptr, &tv) <= 0) break;
    n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    t.echoed.append(buf, size_t(n));
  }
  ::close(master);
  ::close(pipefd[0]);
  if (!report.empty()) {
    t.echoRestored = report[0] == '1';
    t.result = report.substr(1);
  }
  return t;
}

TEST(ReadSecretLine, NoEchoAndBackspace) {
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"s3cret\r", "s3cret"},
      {"abx\x7f" "c\n", "abc"},
      {"ab\b\b\bz\r", "z"},
      {"p\xC3\xA9\x7f" "e\r", "pe"},  // a backspace removes a whole character
      {" spaced \r", " spaced "},
  };
  for (const auto& c : cases) {
    Typed t = typeAtTerminal(c.typed);
    EXPECT_EQ(t.result, c.want);
    EXPECT_EQ(t.echoed, "");
    EXPECT_TRUE(t.echoRestored);
  }
}

}  // namespace
}  // namespace kiv::platform
