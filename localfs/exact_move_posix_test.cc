// Exact moves against other processes, with Linux tools: another user
// (setpriv; the tests run as root, which no permission stops and which
// always gets a read lease) and a kill at every step (strace's fault
// injection).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "localfs/durable.h"
#include "localfs/exact_move.h"
#include "localfs/testing/kill_steps.h"
#include "localfs/testing/moves.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kiv::localfs {
namespace {

using testing::found;
using testing::killAtEveryStep;
using testing::OtherVolume;
using testing::plant;
using testing::readFile;
using testing::removeAll;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;

constexpr int kNobody = 65534;

// Runs the helper as the unprivileged user nobody; nullopt (with why) when
// this process can't switch users.
std::optional<platform::ProcessResult> runAsNobody(const std::vector<std::string>& helperArgs,
                                                   std::string& why) {
  std::optional<std::string> setpriv = platform::findExecutable("setpriv");
  if (::geteuid() != 0 || !setpriv) {
    why = "needs root and setpriv to run the helper as another user";
    return std::nullopt;
  }
  std::vector<std::string> args = {"--reuid=" + std::to_string(kNobody),
                                   "--regid=" + std::to_string(kNobody), "--clear-groups",
                                   KIV_LOCALFS_HELPER};
  args.insert(args.end(), helperArgs.begin(), helperArgs.end());
  auto r = platform::runCaptured(*setpriv, args, std::nullopt, "");
  if (!r) {
    why = r.error().message();
    return std::nullopt;
  }
  return *r;
}

bool exists(std::string_view path) { return bool(platform::lstat(path)); }

// A writer that appends to the source while another user's process copies
// it to another volume. That user gets no read lease on a file it doesn't
// own, so only the stamp check sees the writer: the source stays, with
// every byte written, and the move fails with errSaveChanged.
TEST(ExactMoveAsAnotherUser, AppendDuringTheCopyKeepsTheSource) {
  TempDir dir;
  OtherVolume other;
  if (!other.why().empty()) GTEST_SKIP() << other.why();
  ASSERT_FALSE(platform::chmod(dir.path(), 0777));
  ASSERT_FALSE(platform::chmod(other.path(), 0777));
  std::string src = dir.join("save.sav"), dst = nativepath::join(other.path(), "save.sav");
  std::string initial(64 << 20, 's');
  ASSERT_FALSE(writeFile(src, initial, 0666));

  std::atomic<bool> stop = false;
  std::string appended;
  std::thread writer([&] {
    std::FILE* f = std::fopen(src.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    for (int i = 0; !stop; i++) {
      std::string line = std::to_string(i) + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fflush(f);
      appended += line;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::fclose(f);
  });
  std::string why;
  auto r = runAsNobody({"move", src, dst}, why);
  stop = true;
  writer.join();
  if (!r) GTEST_SKIP() << why;
  EXPECT_EQ(r->status, 1);
  EXPECT_NE(r->err.find(errSaveChanged.message()), std::string::npos) << r->err;
  auto now = readFile(src);
  ASSERT_TRUE(now);
  EXPECT_TRUE(*now == initial + appended) << "the source lost bytes";
}

// A game that opens its save for writing while another process moves it
// away: the mover holds a read lease, so the game's open waits. Whether it
// began before the move or while the file was already copied (the worst
// moment: right before the source goes), the move is given up, the game
// gets its file at its own path and its bytes land there, and no copy of
// the abandoned move is left.
TEST(ExactMoveWithAWriter, AWriterGetsItsFileAtItsPath) {
  OtherVolume other;
  if (!other.why().empty()) GTEST_SKIP() << other.why();
  auto leases = readFile("/proc/sys/fs/leases-enable");
  if (leases && leases->starts_with("0")) GTEST_SKIP() << "leases are turned off here";
  struct Case {
    const char* name;
    bool acrossVolumes;  // else on one volume, where dst already holds the same bytes
    bool openBefore;     // the writer has the file open when the move starts
  } cases[] = {
      {"across volumes, the writer opens before the source goes", true, false},
      {"one volume, the writer opens before the source goes", false, false},
      {"across volumes, the writer has it open already", true, true},
      {"one volume, the writer has it open already", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string src = dir.join("save.sav"), ready = dir.join("ready");
    std::string dstDir = c.acrossVolumes ? other.path() : dir.join("backup");
    if (!c.acrossVolumes) {
      ASSERT_FALSE(platform::mkdir(dstDir, 0700));
    }
    std::string dst = nativepath::join(dstDir, "save.sav");
    ASSERT_FALSE(writeFile(src, "old save;", 0644));
    if (!c.acrossVolumes) {
      ASSERT_FALSE(writeFile(dst, "old save;", 0644));
    }

    // The writer: open (when the mover is ready, or before it starts),
    // write, close.
    auto write = [](int fd) {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::write(fd, "new save", 8), 8);
      ::close(fd);
    };
    int before = c.openBefore ? ::open(src.c_str(), O_WRONLY | O_APPEND) : -1;
    std::thread writer([&] {
      if (c.openBefore) return;
      while (!exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      write(::open(src.c_str(), O_WRONLY | O_APPEND));
    });
    auto r = platform::runCaptured(KIV_LOCALFS_HELPER, {"movepause", src, dst, ready, "300"}, std::nullopt, "");
    writer.join();
    if (c.openBefore) write(before);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->err, "kiv-localfs-helper: " + errSaveChanged.message() + "\n");
    EXPECT_EQ(readFile(src).value_or("(gone)"), "old save;new save");
    EXPECT_EQ(readFile(dst).value_or("(gone)"), c.acrossVolumes ? "(gone)" : "old save;");
    EXPECT_TRUE(testing::tempNames(dir.path()).empty());
    EXPECT_TRUE(testing::tempNames(dstDir).empty());
    if (c.acrossVolumes) {
      ASSERT_FALSE(removeAll(dst));
    }
  }
}

// Folders that the moving user may not change: nothing is lost, and where
// the copy was made but the source can't go, both stay.
TEST(ExactMoveAsAnotherUser, ReadOnlyFolders) {
  struct Case {
    const char* name;
    uint32_t srcDirPerm, dstDirPerm;
    bool copyStays;
  } cases[] = {
      {"read-only destination folder", 0777, 0755, false},
      {"read-only source folder", 0755, 0777, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string from = dir.join("from"), to = dir.join("to");
    ASSERT_FALSE(platform::chmod(dir.path(), 0755));
    ASSERT_FALSE(platform::mkdir(from, 0700));
    ASSERT_FALSE(platform::mkdir(to, 0700));
    ASSERT_FALSE(platform::chmod(from, c.srcDirPerm));
    ASSERT_FALSE(platform::chmod(to, c.dstDirPerm));
    std::string src = nativepath::join(from, "save.sav"), dst = nativepath::join(to, "save.sav");
    ASSERT_FALSE(writeFile(src, "the save", 0644));
    std::string why;
    auto r = runAsNobody({"move", src, dst}, why);
    if (!r) GTEST_SKIP() << why;
    EXPECT_EQ(r->status, 1);
    EXPECT_NE(r->err.find("permission denied"), std::string::npos) << r->err;
    EXPECT_EQ(readFile(src).value_or(""), "the save");
    EXPECT_EQ(exists(dst), c.copyStays);
    if (c.copyStays) {
      EXPECT_EQ(readFile(dst).value_or(""), "the save");
    }
    EXPECT_TRUE(testing::tempNames(to).empty());
  }
}

// ---- a kill at every step ---------------------------------------------------

Tree fixture(size_t n) {
  Tree t;
  for (size_t i = 0; i < n; i++) {
    std::string rel = sprintf("p%d/%s/save%03d.sav", int(i % 3), i % 2 ? "deep/er" : "top", int(i));
    t[rel] = std::string(1 + i * 37 % 5000, char('a' + i % 26));
  }
  return t;
}

// Every file is in exactly one place, or in both with its own bytes; none
// is lost, none has other bytes, nothing else appears.
void expectEveryFileOnce(const Tree& want, const Tree& src, const Tree& dst, const std::string& when) {
  for (const auto& [rel, bytes] : want) {
    auto s = src.find(rel), d = dst.find(rel);
    EXPECT_TRUE(s != src.end() || d != dst.end()) << when << ": " << rel << " is lost";
    if (s != src.end()) {
      EXPECT_EQ(s->second, bytes) << when << ": source " << rel;
    }
    if (d != dst.end()) {
      EXPECT_EQ(d->second, bytes) << when << ": destination " << rel;
    }
  }
  for (const auto& [rel, _] : dst) EXPECT_TRUE(want.contains(rel)) << when << ": stray " << rel;
}

void moveTreeKilled(const std::string& dstRoot, size_t files) {
  TempDir dir;
  std::string src = dir.join("src"), dst = nativepath::join(dstRoot, "dst");
  Tree want = fixture(files);
  killAtEveryStep({
      {KIV_LOCALFS_HELPER, "movetree", src, dst},
      [&] {
        ASSERT_FALSE(removeAll(src));
        ASSERT_FALSE(removeAll(dst));
        ASSERT_FALSE(plant(src, want));
      },
      [&](const std::string& when) { expectEveryFileOnce(want, found(src), found(dst), when); },
      [&](const std::string& when) {
        EXPECT_EQ(found(dst), want) << when;
        EXPECT_TRUE(found(src).empty()) << when;
      },
  });
}

TEST(ExactMoveKilled, OneVolume) {
  TempDir dst;
  moveTreeKilled(dst.path(), 40);
}

TEST(ExactMoveKilled, AcrossVolumes) {
  OtherVolume other;
  if (!other.why().empty()) GTEST_SKIP() << other.why();
  moveTreeKilled(other.path(), 40);
}

}  // namespace
}  // namespace kiv::localfs
