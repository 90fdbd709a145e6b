/*
 * Runs the parser over a fixed set of flags and checks the variables, the leftover arguments, the
 * text printed to standard error and the exit statuses. declare binds flags of all four kinds to a
 * Vars, and each case makes a fresh pair so that values from one cannot reach the next.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

struct Vars {
  std::string app, channel;
  bool force = false, yes = false;
  int64_t blockSize = 0;
  stringList paths;
};

// The flags keep pointers into v, not into the FlagSet, so fs can be returned by value as long as
// v outlives it.
FlagSet declare(Vars& v, FlagSet::Mode mode) {
  FlagSet fs("saves push", mode);
  fs.stringVar(&v.app, "app", "", "app slug (required)");
  fs.stringVar(&v.channel, "channel", "stable", "version channel");
  fs.boolVar(&v.force, "force", false, "overwrite");
  fs.boolVar(&v.yes, "yes", true, "skip the question");
  fs.intVar(&v.blockSize, "block-size", 4096, "bytes per block");
  fs.listVar(&v.paths, "path", "save path glob (repeatable)");
  return fs;
}

TEST(Flags, DefaultListingIsSortedAndExact) {
  Vars v;
  FlagSet fs = declare(v, FlagSet::Mode::ret);
  // An empty, false or zero default is left out; -yes defaults to true and shows it. Only the
  // string default is quoted.
  EXPECT_EQ(fs.defaults(),
            "  -app string\n"
            "    \tapp slug (required)\n"
            "  -block-size int\n"
            "    \tbytes per block (default 4096)\n"
            "  -channel string\n"
            "    \tversion channel (default \"stable\")\n"
            "  -force\n"
            "    \toverwrite\n"
            "  -path value\n"
            "    \tsave path glob (repeatable)\n"
            "  -yes\n"
            "    \tskip the question (default true)\n");
}

TEST(Flags, Syntax) {
  // The rows pin these rules: the first plain word ends the flags, so a later --force stays
  // positional; 0x10 is read as 16; "--" is dropped but a lone "-" is kept; a list value is not
  // split at its comma; "-app=" gives an empty value instead of asking for the next argument.
  struct Case {
    std::vector<std::string> args;
    std::string app;
    bool force;
    int64_t blockSize;
    std::vector<std::string> paths, rest;
  } cases[] = {
      {{"-app", "x", "file"}, "x", false, 4096, {}, {"file"}},
      {{"--app=x", "--force", "a", "--force"}, "x", true, 4096, {}, {"a", "--force"}},
      {{"-force=false", "-block-size=0x10"}, "", false, 16, {}, {}},
      {{"-force=true", "--", "-app"}, "", true, 4096, {}, {"-app"}},
      {{"-path", "a", "--path=b,c", "-", "x"}, "", false, 4096, {"a", "b,c"}, {"-", "x"}},
      {{"-app="}, "", false, 4096, {}, {}},
  };
  for (auto& c : cases) {
    Vars v;
    FlagSet fs = declare(v, FlagSet::Mode::ret);
    ASSERT_FALSE(fs.parse(c.args)) << c.args[0];
    EXPECT_EQ(v.app, c.app);
    EXPECT_EQ(v.force, c.force);
    EXPECT_EQ(v.blockSize, c.blockSize);
    EXPECT_EQ(v.paths.items, c.paths);
    EXPECT_EQ(fs.args(), c.rest);
  }
}

TEST(Flags, ReturnModeErrorsPrintProblemAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--app"}, "flag needs an argument: -app"},
      {{"-force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error"},
      {{"-block-size", "ten"}, "invalid value \"ten\" for flag -block-size: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
  };
  for (auto& c : cases) {
    Vars v;
    FlagSet fs = declare(v, FlagSet::Mode::ret);
    // The problem is printed even in return mode, so the output is captured and compared with the
    // returned message.
    testing::internal::CaptureStderr();
    Error err = fs.parse(c.args);
    std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.msg);
    std::string usage = "Usage of saves push:\n" + fs.defaults();
    // A help request prints the usage alone, with no line for a problem.
    if (c.msg == "flag: help requested") {
      EXPECT_TRUE(is(err, errHelp));
      EXPECT_EQ(printed, usage);
    } else {
      EXPECT_EQ(printed, c.msg + "\n" + usage);
    }
  }
}

TEST(Flags, OwnUsagePrinter) {
  Vars v;
  FlagSet fs = declare(v, FlagSet::Mode::ret);
  fs.setUsage([&] { std::fputs("usage: kiv sign [flags] FILE\n", stderr); });
  testing::internal::CaptureStderr();
  Error err = fs.parse({"-x"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "flag provided but not defined: -x\nusage: kiv sign [flags] FILE\n");
  EXPECT_TRUE(err);
}

TEST(FlagsDeathTest, ExitModeStatuses) {
  auto run = [](std::vector<std::string> args) {
    Vars v;
    FlagSet fs = declare(v, FlagSet::Mode::exit);
    fs.parse(args).ignore();
    // Reached only when parse returns, so status 7 tells a successful parse from the parser's own
    // exits with 0 and 2.
    std::exit(7);
  };
  EXPECT_EXIT(run({"-bogus"}), testing::ExitedWithCode(2), "flag provided but not defined: -bogus");
  EXPECT_EXIT(run({"-help"}), testing::ExitedWithCode(0), "Usage of saves push:");
  EXPECT_EXIT(run({"-force"}), testing::ExitedWithCode(7), "");
}

TEST(Flags, StringListText) {
  stringList l;
  l.set("a");
  // The comma inside this element stays, so the joined text looks like three elements although the
  // list holds two.
  l.set("b,c");
  EXPECT_EQ(l.items.size(), 2u);
  EXPECT_EQ(l.str(), "a,b,c");
}

}  // namespace
}  // namespace kiv
