// The outputs of the delta commands under a hostile environment: special
// files as destinations, inputs cut short by another process, signals,
// and a disk that fills up. These need POSIX process control (signals,
// resource limits, device nodes), so they run against the Linux build
// only.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "tests/e2e/run_kiv.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string randomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// The ".kiv-*.tmp" files in dir.
std::vector<std::string> temps(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".kiv-") && n.ends_with(".tmp")) out.push_back(n);
  }
  return out;
}

// kiv started without waiting, with standard error going to a file.
struct Child {
  pid_t pid = -1;
  std::string errPath;

  // Waits; the raw wait status.
  int wait() const {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
  }
  std::string err() const { return readAll(errPath); }
};

// Starts kiv with args in a minimal environment (HOME and TMPDIR under
// dir), the three interrupting signals at their default action whatever
// the test runner set, and a file size limit when fileLimit > 0 (writes
// past it fail with "file too large" instead of raising SIGXFSZ).
Child start(const std::string& dir, const std::vector<std::string>& args, rlim_t fileLimit = 0) {
  Child c;
  c.errPath = dir + "/stderr." + std::to_string(std::random_device()());
  std::vector<std::string> words = kivCommand();
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> env = {"HOME=" + dir, "TMPDIR=" + dir, "PATH=/usr/bin:/bin"};
  c.pid = ::fork();
  if (c.pid == 0) {
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
    if (fileLimit > 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit rl{fileLimit, fileLimit};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    int fd = ::open(c.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return c;
}

// Polls until pred holds (true) or five seconds pass (false).
template <class Pred>
bool waitFor(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Reads a FIFO until it has given n bytes or five seconds have passed.
// Opened without waiting for a writer, so that a writer never waits for
// it, and a FIFO that was replaced meanwhile fails the test instead of
// hanging it.
std::string readFifo(const std::string& path, size_t n) {
  std::string got;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return got;
  char buf[65536];
  for (auto end = std::chrono::steady_clock::now() + 5s; got.size() < n && std::chrono::steady_clock::now() < end;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      got.append(buf, size_t(r));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  ::close(fd);
  return got;
}

// Whether process pid has path mapped.
bool maps(pid_t pid, const std::string& path) {
  return readAll("/proc/" + std::to_string(pid) + "/maps").find(path) != std::string::npos;
}

class DeltaOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kivIsWindows()) GTEST_SKIP() << "POSIX signals, limits and device nodes";
    dir_ = home_.root() + "/w";
    fs::create_directories(dir_);
    // A small patch, and a large sparse source that takes a second or two
    // to hash: the window in which the tests act on a running kiv.
    src_ = at("src");
    writeAll(src_, randomData(200000, 1));
    std::string tgt = randomData(150000, 2);
    tgt.replace(0, 100000, readAll(src_).substr(50000, 100000));
    writeAll(at("tgt"), tgt);
    KivRun r = home_.run({"patch", "-o", at("p.zazezadi"), src_, at("tgt")});
    ASSERT_EQ(r.status, 0) << r.err;
    big_ = at("big");
    std::ofstream(big_).close();
    fs::resize_file(big_, uint64_t{3} << 30);
  }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  KivHome home_;
  std::string dir_, src_, big_;
};

TEST_F(DeltaOutputs, SpecialDestinationsAreWrittenIntoNotReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "device nodes need root";
  const std::string want = readAll(at("tgt"));
  ASSERT_EQ(::mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink(at("null"), at("link"));
  home_.set("TMPDIR", dir_);

  struct Case {
    std::vector<std::string> args;
    std::string dest;  // the special file that must still be there
    bool fifo;
  };
  const Case cases[] = {
      {{"apply", "-o", at("null"), src_, at("p.zazezadi")}, at("null"), false},
      {{"apply", "-o", at("link"), src_, at("p.zazezadi")}, at("null"), false},
      {{"sign", "-o", at("null"), src_}, at("null"), false},
      {{"patch", "-o", at("null"), src_, at("tgt")}, at("null"), false},
      {{"apply", "-o", at("fifo"), src_, at("p.zazezadi")}, at("fifo"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " -o " + c.args[2]);
    std::future<std::string> reader;
    if (c.fifo) reader = std::async(std::launch::async, [&] { return readFifo(c.dest, want.size()); });
    KivRun r = home_.run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.fifo) {
      EXPECT_TRUE(reader.get() == want) << "the FIFO did not give the target";
    }
    struct stat st {};
    ASSERT_EQ(::lstat(c.dest.c_str(), &st), 0);
    EXPECT_EQ(c.fifo ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode), true);
    EXPECT_TRUE(fs::is_symlink(at("link")));
    EXPECT_EQ(temps(dir_), std::vector<std::string>{});
  }
}

TEST_F(DeltaOutputs, InputCutShortByAnotherProcessEndsWithOneLine) {
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"apply", "-o", at("out"), big_, at("p.zazezadi")}},
      {{"patch", "-o", at("out"), big_, at("tgt")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    fs::resize_file(big_, uint64_t{3} << 30);
    writeAll(at("out"), "old output");
    Child k = start(dir_, c.args);
    ASSERT_TRUE(waitFor([&] { return maps(k.pid, big_); }));
    fs::resize_file(big_, 0);
    int st = k.wait();
    ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(k.err(), "error: read " + big_ + ": file changed while it was read\n");
    EXPECT_EQ(readAll(at("out")), "old output");
    EXPECT_EQ(temps(dir_), std::vector<std::string>{});
  }
}

TEST_F(DeltaOutputs, InterruptRemovesTheTemporaryFile) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    writeAll(at("out"), "old output");
    Child k = start(dir_, {"apply", "-o", at("out"), big_, at("p.zazezadi")});
    ASSERT_TRUE(waitFor([&] { return !temps(dir_).empty(); }));
    ::kill(k.pid, sig);
    int st = k.wait();
    ASSERT_TRUE(WIFSIGNALED(st)) << "exit status " << WEXITSTATUS(st) << ": " << k.err();
    EXPECT_EQ(WTERMSIG(st), sig);
    EXPECT_EQ(readAll(at("out")), "old output");
    EXPECT_EQ(temps(dir_), std::vector<std::string>{});
  }
}

TEST_F(DeltaOutputs, FullDiskLeavesAnExistingOutputWhole) {
  // Every output is far larger than the limit; the old one is smaller, or
  // larger and on disk already: apply drops an old output's cached pages
  // while it writes the new one, and the old bytes must still read back.
  const std::string file = at("file");
  writeAll(file, randomData(1 << 20, 3));
  writeAll(at("large"), randomData(6 << 20, 4));
  KivRun made = home_.run({"patch", "-o", at("large.zazezadi"), src_, at("large")});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string small = "old output", large = randomData(9 << 20, 5);
  struct Case {
    std::vector<std::string> args;
    const std::string& old;
  };
  const Case cases[] = {
      {{"sign", "-o", at("out"), "--block-size", "256", file}, small},
      {{"patch", "-o", at("out"), "--block-size", "256", src_, file}, small},
      {{"apply", "-o", at("out"), src_, at("p.zazezadi")}, small},
      {{"apply", "-o", at("out"), src_, at("large.zazezadi")}, large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " over " + std::to_string(c.old.size()) + " bytes");
    writeAll(at("out"), c.old);
    int fd = ::open(at("out").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);  // clean pages, which the kernel may drop
    ::close(fd);
    Child k = start(dir_, c.args, 64 << 10);
    int st = k.wait();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(k.err().find("file too large"), std::string::npos) << k.err();
    EXPECT_TRUE(readAll(at("out")) == c.old);
    EXPECT_EQ(temps(dir_), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kiv::e2e
