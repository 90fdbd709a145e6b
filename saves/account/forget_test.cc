/*
 * Tests the yes/no prompt on its own and then forgetRootIn against a real ledger file in a
 * temporary folder. The fixture writes a ledger, runs the command with stdout captured, and
 * compares the error, the printed lines and the ledger afterwards. Prompt answers and the lock's
 * clock are faked, so no test waits for a person or for real time to pass.
 */
#include "saves/account/forget.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/config.h"
#include "base/path.h"
#include "localfs/locks.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"
#include "saves/record/ledger.h"
#include "saves/account/question.h"
#include "saves/account/question_fake.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using localfs::testing::readFile;
using P = ledgerPattern;
using PL = std::vector<ledgerPattern>;

// The whole trimmed line has to be "y" or "yes" in either case, so "yes please" refuses. "YES"
// shows that end of input can stand in for the newline. In the last case the spaces use up
// maxAnswerBytes, so the "yes" behind them stays unread and the answer counts as blank.
TEST(Question, Answers) {
  struct {
    std::string input;
    bool yes;
    std::string rest;  // left for whatever reads next
  } cases[] = {
      {"y\n", true, ""},
      {"Y\n", true, ""},
      {"  yes \r\n", true, ""},
      {"YES", true, ""},
      {"\tYeS\nmore\n", true, "more\n"},
      {"n\n", false, ""},
      {"\n", false, ""},
      {"", false, ""},
      {"yes please\n", false, ""},
      {"ye\n", false, ""},
      {std::string(maxAnswerBytes, ' ') + "yes\n", false, "yes\n"},
  };
  for (const auto& c : cases) {
    testing::fakeAnswer answer(c.input);
    EXPECT_EQ(confirmed(), c.yes) << c.input;
    EXPECT_EQ(answer.rest(), c.rest) << c.input;
  }
  // A read error refuses.
  localfs::Reader saved = questionInput;
  // The reader is a global, so the original is put back afterwards; otherwise later tests in this
  // process would read from the broken one.
  questionInput = [](std::span<char>) -> Result<size_t> { return fail(newError("broken")); };
  EXPECT_FALSE(confirmed());
  questionInput = saved;
}

// Roots as this host spells absolute paths; they need not exist.
std::string r(std::string_view posix, std::string_view windows) { return std::string(kWindows ? windows : posix); }

class Forget : public ::testing::Test {
 protected:
  // This only composes the path and doesn't create the folder. Refusals relies on that when it
  // checks that a refused run leaves no ledger behind.
  void SetUp() override { lockDir_ = nativepath::join(tmp_.path(), "locks"); }
  std::string ledgerPath() const { return nativepath::join(lockDir_, localfs::kAccountLedgerName); }
  std::string ledgerText() const {
    auto t = readFile(ledgerPath());
    // A placeholder instead of a failure lets a comparison show that the ledger has vanished.
    return t ? *t : "(missing)";
  }
  // A fatal assertion returns only from put itself, so the calling test carries on after a failed
  // write.
  void put(const accountApps& apps) { ASSERT_FALSE(writeAccountIn(lockDir_, "https://h", "acc-1", apps)); }
  // Runs forget with stdout captured.
  Error run(std::string_view path, bool yes, std::string* out) {
    ::testing::internal::CaptureStdout();
    Error err = forgetRootIn(lockDir_, path, yes);
    *out = ::testing::internal::GetCapturedStdout();
    return err;
  }

  localfs::testing::TempDir tmp_;
  std::string lockDir_;
};

// The paths cover a parent of several roots, an exact root, a root spelled in another case, a name
// that is only a partial component, and spellings that need cleaning. For example,
// "/mnt/d/Games/.." cleans to "/mnt/d" and so covers both "/mnt/d" and "/mnt/d/Old/Saves". Only
// appdata is marked as case-insensitive, which is what makes "/HOME/player/appdata" match on a
// host that doesn't fold case.
TEST_F(Forget, WhatIsUnderThePath) {
  const P appdata{r("/home/Player/AppData/Roaming", "C:\\Users\\Player\\AppData\\Roaming"), "MyGame/**", true};
  const P old{r("/mnt/d/Old/Saves", "D:\\Old\\Saves"), "x/*.sav", false};
  const P oldTop{r("/mnt/d", "D:\\"), "top.sav", false};
  const P player2{r("/home/Player2", "C:\\Users\\Player2"), "g", false};
  const P install{"{INSTALL_DIR}", "saves/*", false};
  struct {
    std::string path;
    std::vector<std::string> stopped;  // empty: nothing under it
    std::string cleaned;
  } cases[] = {
      {r("/mnt/d", "D:\\"), {"a: " + patternText(oldTop), "b: " + patternText(old)}, ""},
      {r("/mnt/d/Old/Saves", "D:\\Old\\Saves"), {"b: " + patternText(old)}, ""},
      {r("/HOME/player/appdata", "c:\\users\\player\\appdata"), {"a: " + patternText(appdata)}, ""},
      {r("/home/Play", "C:\\Users\\Play"), {}, r("/home/Play", "C:\\Users\\Play")},
      {r("/mnt/Games/../d/Old/./Saves", "D:\\Games\\..\\Old\\.\\Saves"), {"b: " + patternText(old)}, ""},
      {r("//mnt//d//Old//Saves//", "D:\\\\Old\\\\Saves"), {"b: " + patternText(old)}, ""},
      {r("/mnt/d/Games/..", "D:\\Games\\.."), {"a: " + patternText(oldTop), "b: " + patternText(old)}, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a full ledger, because the one before may have removed patterns from
    // it.
    put({{"a", {{appdata, oldTop, install}}}, {"b", {{old, player2}}}});
    const std::string before = ledgerText();
    std::string out;
    Error err = run(c.path, true, &out);
    // A path that matches nothing must report the cleaned path, print nothing and leave the ledger
    // byte for byte as it was.
    if (c.stopped.empty()) {
      ASSERT_TRUE(err) << c.path;
      EXPECT_EQ(err.message(), "kiv doesn't track any saves under " + c.cleaned);
      EXPECT_EQ(ledgerText(), before) << c.path;
      EXPECT_EQ(out, "");
      continue;
    }
    ASSERT_FALSE(err) << c.path << ": " << err.message();
    std::string want;
    // The expected lines are joined in order, so this also pins app "a" being reported before app
    // "b".
    for (const auto& line : c.stopped) want += "stopped tracking " + line + "\n";
    EXPECT_EQ(out, want) << c.path;
    // The ledger keeps everything else; the install pattern is never forgotten.
    auto l = readAccountIn(lockDir_);
    ASSERT_TRUE(l && l->present);
    for (const auto& [slug, app] : l->account.Apps) {
      for (const auto& p : app.Patterns) {
        EXPECT_EQ(std::count(c.stopped.begin(), c.stopped.end(), slug + ": " + patternText(p)), 0) << c.path;
      }
    }
    // The install pattern was put last in the list of "a", so it must still be at the back
    // whatever was removed before it.
    EXPECT_TRUE(l->account.Apps["a"].Patterns.back().installRelative());
  }
}

// The exact text shows that the app's entry, the server and the account id all outlive its last
// pattern.
TEST_F(Forget, EveryPatternOfAGameGoes) {
  const P only{r("/mnt/old", "D:\\Old"), "g/**", false};
  put({{"g", {{only}}}});
  std::string out;
  ASSERT_FALSE(run(r("/mnt/old", "D:\\Old"), true, &out));
  EXPECT_EQ(ledgerText(), R"({"server":"https://h","account_id":"acc-1","apps":{"g":{"patterns":[]}}})");
}

TEST_F(Forget, Refusals) {
  std::string out;
  // The path is refused for being relative before the ledger is looked at; the next call, with a
  // full path, gets as far as finding no ledger.
  Error rel = run("Old/Saves", true, &out);
  EXPECT_EQ(rel.message(), "Old/Saves: give the full path, as the switch named it");
  Error none = run(r("/mnt", "D:\\"), true, &out);
  EXPECT_EQ(none.message(), "kiv doesn't track any saves under " + r("/mnt", "D:\\"));
  EXPECT_FALSE(fs::exists(ledgerPath()));

  fs::create_directories(lockDir_);
  // A lone brace is not valid JSON. The command must name the unreadable file and leave it as it
  // is, not replace it with an empty ledger.
  ASSERT_FALSE(localfs::testing::writeFile(ledgerPath(), "{"));
  Error bad = run(r("/mnt", "D:\\"), true, &out);
  EXPECT_EQ(bad.message(), "unreadable cloud save account file " + ledgerPath() + "; remove it to start over");
  EXPECT_EQ(ledgerText(), "{");
}

TEST_F(Forget, AsksFirst) {
  const P old{r("/mnt/old", "D:\\Old"), "g/**", false};
  const P other{r("/mnt/old/b", "D:\\Old\\b"), "h", false};
  const std::string question =
      "kiv will stop tracking these save folders (their files stay where they are, and a switch won't back them "
      "up):\n  g: " + patternText(old) + "\nContinue? [y/N] ";
  // An explicit no, an input that ends at once and an unknown word must all refuse alike.
  for (const char* no : {"n\n", "", "nope\n"}) {
    put({{"g", {{old}}}});
    const std::string before = ledgerText();
    testing::fakeAnswer answer(no);
    std::string out;
    Error err = run(r("/mnt/old", "D:\\Old"), false, &out);
    EXPECT_TRUE(is(err, errNothingChanged)) << err.message();
    EXPECT_EQ(err.message(), "nothing was changed");
    EXPECT_EQ(out, question);
    EXPECT_EQ(ledgerText(), before);
  }

  // The question shows the ledger before the lock; the change and the
  // report come from the ledger read under it.
  put({{"g", {{old}}}});
  // The callback adds app "h" after the question was built. Its root "/mnt/old/b" lies below
  // "/mnt/old", so it is removed and reported although the question listed only "g".
  testing::fakeAnswer answer("yes\n", [&] { put({{"g", {{old}}}, {"h", {{other}}}}); });
  std::string out;
  ASSERT_FALSE(run(r("/mnt/old", "D:\\Old"), false, &out));
  EXPECT_EQ(out, question + "stopped tracking g: " + patternText(old) + "\nstopped tracking h: " +
                     patternText(other) + "\n");
  // Both apps remain, each with an empty pattern list.
  EXPECT_EQ(readAccountIn(lockDir_)->account.Apps, (accountApps{{"g", {}}, {"h", {}}}));
}

TEST_F(Forget, WaitsForTheAccountLock) {
  const P old{r("/mnt/old", "D:\\Old"), "g/**", false};
  put({{"g", {{old}}}});
  const std::string before = ledgerText();
  // The test holds the account lock itself, so the command can't get it until the release further
  // down.
  auto held = localfs::tryLockFileIn(lockDir_, localfs::kAccountLockName);
  ASSERT_TRUE(held && *held);
  std::chrono::steady_clock::time_point t{};
  std::vector<std::string> printed;
  // Sleeping only advances the fake clock, so the wait runs out at once in real time. The third
  // function collects the printed lines, which must come to a single wait message.
  localfs::LockWaiter w{[&] { return t; }, [&](std::chrono::milliseconds d) { t += d; },
                        [&](std::string_view line) { printed.emplace_back(line); }};
  Error err = forgetRootIn(lockDir_, r("/mnt/old", "D:\\Old"), true, w);
  EXPECT_TRUE(is(err, localfs::errAccountBusy)) << err.message();
  EXPECT_EQ(printed, std::vector<std::string>{std::string(localfs::kAccountWaitMessage)});
  EXPECT_EQ(ledgerText(), before);
  // An unfinished switch doesn't stop it.
  held->release();
  ASSERT_FALSE(localfs::testing::writeFile(nativepath::join(lockDir_, localfs::kSwitchJournalName), "{}"));
  std::string out;
  ASSERT_FALSE(run(r("/mnt/old", "D:\\Old"), true, &out));
  EXPECT_EQ(out, "stopped tracking g: " + patternText(old) + "\n");
}

}  // namespace
}  // namespace kiv
