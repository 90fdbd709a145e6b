// kiv saves config against the local platform server: what it prints, what
// it sends, and how it settles a revision conflict.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/run_kiv.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {
namespace {

// kiv reads the current lists and their revision with a GET of kEdit and writes with a PATCH of
// kPatch. sent() compares paths exactly, so reads and writes are counted apart.
constexpr const char* kEdit = "/v1/apps/demo-game/edit";
constexpr const char* kPatch = "/v1/apps/demo-game";
const std::string kSeededWindows = "{APPDATA}/DemoGame/**";
const std::string kSeededLinux = "{XDG_DATA_HOME}/demo-game/**";

// Standard error as wanted, where a want ending in "*" is a prefix of one
// line.
void expectErr(const std::string& got, const std::string& want) {
  // An exact want must not end in "*", or it would be taken for a prefix. The exact wants in the
  // tables below end in a newline.
  if (want.ends_with("*")) {
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << got;
    // Exactly one newline means that the open end of a prefix can't hide a second line of output.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// Each test gets its own seeded server and its own user folders, so revisions and lists start
// alike. A test runs kiv through config(), steers the server's answers with fault(), and then
// reads the server's request log through sent() or requestCount(). Both see only what came after
// the last reset().
class SavesConfigE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testing::DevServer::startSeeded(testing::demoSeed());
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    home_.set("KIV_API_BASE", server_->baseURL());
    home_.set("KIV_TOKEN", "kiv_tt_studio_test_token");
    // The revision the seed left, as kiv reports it after a write that
    // changes nothing.
    KivRun r = config({"--os", "windows", "--path", kSeededWindows});
    std::smatch m;
    // regex_match must cover the whole output and "." matches no newline, so this also demands a
    // single line. An output that ends in "(save_paths_rev 4)" gives 4.
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex(".*\\(save_paths_rev (\\d+)\\)\n"))) << r.out << r.err;
    rev_ = std::stoll(m[1]);
    // Drops the requests of the run above, so that a test's counts start at zero.
    reset();
  }

  testing::DevServerControl& ctl() { return server_->control(); }
  // Clears pending faults as well as the log, so that a fault one case left unused can't reach the
  // next. Call it before fault(), never between fault() and the run it is meant for.
  void reset() {
    ASSERT_TRUE(ctl().clearFaults());
    ASSERT_TRUE(ctl().resetRequests());
  }
  // f names the request to catch by method and path. The rest is the answer: a status with code
  // and message for a refusal, or a body in place of the server's own.
  void fault(const Json& f) {
    auto r = ctl().injectFault(f);
    ASSERT_TRUE(r) << r.error().message();
  }
  // args is taken by value because the subcommand and the slug are put in front of it.
  KivRun config(std::vector<std::string> args, const std::string& slug = "demo-game") {
    args.insert(args.begin(), {"saves", "config", slug});
    return home_.run(args);
  }
  // Gives the whole request entries, so that a test can compare bodies too. A log that can't be
  // read fails the test and gives an empty list.
  std::vector<Json> sent(const std::string& method, const std::string& path) {
    auto r = ctl().requests();
    EXPECT_TRUE(r) << r.error().message();
    std::vector<Json> out;
    if (!r) return out;
    for (const Json& q : (*r)["requests"]) {
      if (q["method"] == method && q["path"] == path) out.push_back(q);
    }
    return out;
  }
  size_t requestCount() {
    auto r = ctl().requests();
    return r ? (*r)["requests"].size() : 0;
  }
  // The body a write should have: the lists of both systems together, and the revision they were
  // based on. Tests compare it whole, so a missing list or an extra key fails.
  static Json pathsBody(const Json& paths, int64_t rev) { return {{"save_paths", paths}, {"save_paths_rev", rev}}; }

  std::unique_ptr<testing::DevServer> server_;
  KivHome home_;
  // The revision before the test's first change. Each write that changes the lists adds one, so
  // two changes in a row report rev_ + 1 and rev_ + 2.
  int64_t rev_ = 0;
};

TEST_F(SavesConfigE2E, DeclareThenClearLeavesTheOtherOSAlone) {
  const std::string a = "{APPDATA}/Demo/**", b = "{LOCALAPPDATA}/Demo/saves/*.sav";
  KivRun declared = config({"--os", "windows", "--path", a, "--path", b});
  // Two windows paths against one linux path: the publisher hears that the
  // two systems won't share the cloud save.
  EXPECT_EQ(declared.err,
            "note: the windows and linux save paths don't pair: the pattern counts differ (2 windows, 1 linux); Linux "
            "computers then store the saves under names that Windows computers can't restore, and the other way "
            "round\n");
  EXPECT_EQ(declared.status, 0);
  EXPECT_EQ(declared.out,
            "declared 2 save path(s) for demo-game on windows (save_paths_rev " + std::to_string(rev_ + 1) + ")\n");
  auto patch = sent("PATCH", kPatch);
  ASSERT_EQ(patch.size(), 1u);
  // Only windows was named on the command line, yet the linux list is sent along unchanged: the
  // write carries the full set of lists, and kiv takes the other one from its read.
  EXPECT_EQ(patch[0]["body"], pathsBody({{"linux", {kSeededLinux}}, {"windows", {a, b}}}, rev_));
  // Without a conflict there is no second read.
  EXPECT_EQ(sent("GET", kEdit).size(), 1u);

  reset();
  KivRun cleared = config({"--os", "linux", "--clear"});
  // With the linux list gone there is nothing left to pair, so the note from the first run doesn't
  // come again.
  EXPECT_EQ(cleared.err, "");
  EXPECT_EQ(cleared.status, 0);
  EXPECT_EQ(cleared.out, "cleared the linux save paths of demo-game (save_paths_rev " + std::to_string(rev_ + 2) + ")\n");
  patch = sent("PATCH", kPatch);
  ASSERT_EQ(patch.size(), 1u);
  // The cleared system's key is left out altogether, and the revision is the one the first write
  // produced.
  EXPECT_EQ(patch[0]["body"], pathsBody({{"windows", {a, b}}}, rev_ + 1));

  // Clearing the last list sends an empty object, not empty arrays.
  reset();
  KivRun all = config({"--os", "windows", "--clear"});
  EXPECT_EQ(all.status, 0) << all.err;
  patch = sent("PATCH", kPatch);
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0]["body"], pathsBody(Json::object(), rev_ + 2));
}

// The note comes with a change that leaves the two lists unpaired, and
// only then.
TEST_F(SavesConfigE2E, NotesWhenTheListsDontPair) {
  const std::string tail =
      "; Linux computers then store the saves under names that Windows computers can't restore, and the other way "
      "round\n";
  // The rows build on each other, so their order matters. The first keeps "**" against the seeded
  // linux "**"; the second makes windows "*.sav" and draws the note; the third gives linux "*.sav"
  // too, which pairs again though the folders differ; the last leaves only one list.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--os", "windows", "--path", "{DOCUMENTS}/My Games/Demo/**"}, ""},
      {{"--os", "windows", "--path", "{APPDATA}/DemoGame/*.sav"},
       "note: the windows and linux save paths don't pair: the globs at save_paths[0] differ (\"*.sav\" and \"**\")" +
           tail},
      {{"--os", "linux", "--path", "{HOME}/.demo/*.sav"}, ""},
      {{"--os", "linux", "--clear"}, ""},
  };
  for (const auto& c : cases) {
    KivRun r = config(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[3];
  }
}

// Refused before any request is made.
TEST_F(SavesConfigE2E, LocalRefusals) {
  // The rows cover an OS name in the wrong case or missing, --clear together with --path, neither
  // of them, a path without a leading token, a token that linux doesn't have (the second path,
  // hence index 1), and a slug with a slash.
  struct Case {
    std::vector<std::string> args;
    std::string slug;
    std::string wantErr;  // a prefix when it ends in "*"
  } cases[] = {
      {{"--os", "Windows", "--path", kSeededWindows}, "demo-game", "error: --os must be windows or linux\n"},
      {{"--path", kSeededWindows}, "demo-game", "error: --os must be windows or linux\n"},
      {{"--os", "windows", "--clear", "--path", kSeededWindows}, "demo-game",
       "error: give at least one --path, or --clear\n"},
      {{"--os", "linux"}, "demo-game", "error: give at least one --path, or --clear\n"},
      {{"--os", "windows", "--path", "DemoGame/**"}, "demo-game", "error: save_paths.windows[0]: *"},
      {{"--os", "linux", "--path", kSeededLinux, "--path", "{APPDATA}/x"}, "demo-game", "error: save_paths.linux[1]: *"},
      {{"--os", "windows", "--path", kSeededWindows}, "a/b", "error: usage: kiv saves config SLUG [flags]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    KivRun r = config(c.args, c.slug);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expectErr(r.err, c.wantErr);
  }
  // Checked once for all the rows, and for any method, so not even the read of the current lists
  // may have been made.
  EXPECT_EQ(requestCount(), 0u);
}

// A 409 on the write: one re-read decides between "already", "someone else
// changed it", one more write, and giving up after a second conflict.
TEST_F(SavesConfigE2E, RevisionConflicts) {
  const std::string yours = "{APPDATA}/New/**";
  const std::string reread = "the save paths were changed by someone else meanwhile; re-reading\n";
  // A first read that is out of date: the server's revision has moved on.
  auto staleRead = [](const Json& paths) {
    // Only the first read is faked; the re-read gets the server's real answer. Revision -7 is not
    // the server's, so the server itself answers the first write with the 409.
    return Json{{"method", "GET"}, {"path", kEdit}, {"body", {{"save_paths", paths}, {"save_paths_rev", -7}}}};
  };
  // Here the reads are real and the write's answer is faked.
  const Json conflict = {{"method", "PATCH"}, {"path", kPatch}, {"status", 409}, {"code", "save_paths_conflict"},
                         {"message", "changed meanwhile"}};
  struct Case {
    const char* name;
    std::vector<Json> faults;
    std::string wantOut, wantErr;
    int wantStatus;
    size_t wantPatches;
  } cases[] = {
      {"only the other OS's list moved: written again with the new revision",
       {staleRead({{"windows", {kSeededWindows}}})},
       "declared 1 save path(s) for demo-game on windows (save_paths_rev " + std::to_string(rev_ + 1) + ")\n",
       reread, 0, 2},
      {"the re-read shows your list already",
       {[&] {
         Json f = conflict;
         // The write takes effect before the 409 is answered, so the re-read finds the very list
         // that was being declared.
         f["after"] = true;
         return f;
       }()},
       "the windows save paths of demo-game are already " + yours + " (someone else saved the same)\n", reread, 0,
       1},
      {"someone else changed this OS's list",
       {staleRead({{"windows", {"{APPDATA}/Old/**"}}, {"linux", {kSeededLinux}}})}, "",
       reread + "error: someone else changed the windows save paths meanwhile, so yours were not saved.\n  current: " +
           kSeededWindows + "\n  yours:   " + yours + "\nre-run the command to replace the current paths with yours\n",
       1, 1},
      {"a second conflict",
       {[&] {
         Json f = conflict;
         // Both the first write and the one after the re-read meet the conflict.
         f["count"] = 2;
         return f;
       }()},
       "", reread + "error: the save paths keep changing under this edit (someone else is saving them); try again\n", 1,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the seeded lists.
    ASSERT_EQ(config({"--os", "windows", "--path", kSeededWindows}).status, 0);
    // rev_ is no longer current after the first case: that case moved the revision to rev_ + 1 and
    // restoring the seeded list moved it to rev_ + 2. So the revision is read anew for each case.
    KivRun now = config({"--os", "windows", "--path", kSeededWindows});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(now.out, m, std::regex(".*\\(save_paths_rev (\\d+)\\)\n")));
    int64_t rev = std::stoll(m[1]);
    reset();
    // Injected only after the restoring runs, which would otherwise use the faults up.
    for (const Json& f : c.faults) fault(f);
    KivRun r = config({"--os", "windows", "--path", yours});
    // The table was filled with rev_ + 1 before the loop; this puts in the number for the present
    // round. Wants that name no revision pass through unchanged.
    std::string wantOut = std::regex_replace(c.wantOut, std::regex("save_paths_rev \\d+"),
                                             "save_paths_rev " + std::to_string(rev + 1));
    EXPECT_EQ(r.out, wantOut);
    EXPECT_EQ(r.err, c.wantErr);
    EXPECT_EQ(r.status, c.wantStatus);
    auto patches = sent("PATCH", kPatch);
    EXPECT_EQ(patches.size(), c.wantPatches);
    EXPECT_EQ(sent("GET", kEdit).size(), 2u);  // one re-read, never more
    // The checks below hang on how the case's name starts, so change the two together.
    if (std::string(c.name).starts_with("only the other")) {
      ASSERT_EQ(patches.size(), 2u);
      // The first write repeats the revision of the faked read.
      EXPECT_EQ(patches[0]["body"]["save_paths_rev"], -7);
      // The second write carries the list read again, and the new revision.
      EXPECT_EQ(patches[1]["body"], pathsBody({{"linux", {kSeededLinux}}, {"windows", {yours}}}, rev));
    }
  }
}

// The server's refusals and answers kiv cannot use: one line each.
TEST_F(SavesConfigE2E, ServerRefusalsAndBadAnswers) {
  auto onPatch = [](Json f) {
    f["method"] = "PATCH";
    f["path"] = kPatch;
    return f;
  };
  // Faults on the read must end the run before anything is written, so the rows that use this
  // expect no PATCH.
  auto onRead = [](Json f) {
    f["method"] = "GET";
    f["path"] = kEdit;
    return f;
  };
  struct Case {
    const char* name;
    Json fault;
    std::string wantErr;  // a prefix when it ends in "*"
    size_t wantPatches;
  } cases[] = {
      {"invalid paths with details",
       onPatch({{"status", 400}, {"code", "invalid_save_paths"}, {"message", "bad"},
                {"details", {{"os", "windows"}, {"index", 1}, {"reason", "must start with a token"}}}}),
       "error: the server refused the save paths: save_paths.windows[1]: must start with a token\n", 1},
      {"details with a whole number as a float and no reason",
       onPatch({{"status", 422}, {"code", "invalid_save_paths"}, {"message", "bad"},
                {"details", {{"os", "linux"}, {"index", 2.0}}}}),
       "error: the server refused the save paths: save_paths.linux[2]: <nil>\n", 1},
      {"invalid paths without details",
       onPatch({{"status", 400}, {"code", "invalid_save_paths"}, {"message", "bad paths"}}),
       "error: the server refused the save paths: bad paths\n", 1},
      {"another refusal", onPatch({{"status", 403}, {"code", "forbidden"}, {"message", "not a publisher"}}),
       "error: set save_paths: HTTP 403 forbidden: not a publisher\n", 1},
      {"client too old", onPatch({{"status", 426}, {"code", "upgrade"}, {"message", "x"}}),
       "error: cloud saves need a newer kiv: update the kiv CLI\n", 1},
      {"read refused", onRead({{"status", 404}, {"code", "not_found"}, {"message", "no such app"}}),
       "error: read the app's save paths: HTTP 404 not_found: no such app\n", 0},
      {"no revision", onRead({{"body", {{"save_paths", {{"windows", {kSeededWindows}}}}}}}),
       "error: the server didn't return save_paths_rev; it is too old for this kiv CLI\n", 0},
      {"a revision that is not a number", onRead({{"body", {{"save_paths", Json::object()}, {"save_paths_rev", "3"}}}}),
       "error: read the app's save paths: *", 0},
      {"save paths of the wrong shape", onRead({{"body", {{"save_paths", {1, 2}}, {"save_paths_rev", 3}}}}),
       "error: read the app's save paths: save_paths must be an object of windows/linux path lists; send {} to "
       "clear\n",
       0},
      {"an answer that is not an object", onRead({{"body", Json::array()}}),
       "error: the server didn't return save_paths_rev; it is too old for this kiv CLI\n", 0},
      {"the other OS's list is invalid",
       onRead({{"body", {{"save_paths", {{"linux", {"nope"}}}}, {"save_paths_rev", 3}}}}),
       "error: the app's other save paths are invalid, fix them in the portal first: save_paths.linux[0]: *", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    fault(c.fault);
    // A valid path that differs from the seeded one, so that kiv's own checks pass and the
    // injected answer is what ends the run.
    KivRun r = config({"--os", "windows", "--path", "{APPDATA}/New/**"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expectErr(r.err, c.wantErr);
    // One PATCH for a refused write: unlike a revision conflict, these refusals are not tried
    // again.
    EXPECT_EQ(sent("PATCH", kPatch).size(), c.wantPatches);
  }
}

}  // namespace
}  // namespace kiv::e2e
