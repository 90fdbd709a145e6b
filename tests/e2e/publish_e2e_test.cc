// Publishing against the local platform server: kiv push, sign --upload and
// the API mode of patch, checked by what kiv printed and by the requests the
// server received.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "base/sha256.h"
#include "tests/e2e/run_kiv.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::e2e {
namespace {

// Runs the kiv program against a fresh local server for each test, then compares three things:
// what it printed, its exit status and the server's log of received requests. The fixture starts
// the server, points kiv at it through the environment and makes a work folder for input files. A
// typical test writes a file, clears the log, runs a command, then picks entries out of the log by
// method and path. Tests of sign and patch first push builds, since those commands need build ids
// the server knows. Faults injected into the server stand in for storage and API answers that it
// would not give by itself.
constexpr const char* kToken = "kiv_tt_studio_test_token";

class PublishE2E : public ::testing::Test {
 protected:
  // Runs before each test with a new fixture object, so tests can use the same semvers, such as
  // 1.0.0, without meeting each other's versions. A fatal failure here keeps the test body from
  // running, so tests can use server_ without checking it.
  void SetUp() override {
    // The tests push to demo-game without creating it, so the seed has to supply that app and
    // accept kToken.
    auto srv = testing::DevServer::startSeeded(testing::demoSeed());
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    home_.set("KIV_API_BASE", server_->baseURL());
    home_.set("KIV_TOKEN", kToken);
    dir_ = home_.root() + "/work";
    std::filesystem::create_directories(dir_);
  }

  std::string writeFile(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // Binary mode keeps Windows from rewriting newlines, which would change the size and hash that
    // tests compare. The stream is a temporary, so it is flushed and closed at the end of this
    // statement, before kiv is started on the file.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // A file that can't be opened reads as "", the same as an empty one, so callers compare the
  // result with content or a size they know is not empty.
  std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Names directly inside dir_, folders included, without their contents. Taken before and after a
  // run, two sets show whether the command left something new there.
  std::set<std::string> files() {
    std::set<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_)) out.insert(e.path().filename());
    return out;
  }

  // The requests received since the last reset.
  Json requests() {
    // A log that can't be read marks the test as failed but still gives an empty array, so the
    // caller can go on to search it. ASSERT_TRUE can't be used here because it returns without a
    // value.
    auto r = server_->control().requests();
    EXPECT_TRUE(r) << r.error().message();
    return r ? (*r)["requests"] : Json::array();
  }
  // Call it after the setup steps and just before the command under test, or counts such as
  // "exactly one PUT" include requests from the setup. On failure the assertion leaves only this
  // function; the test is marked failed and its body goes on.
  void resetRequests() { ASSERT_TRUE(server_->control().resetRequests()); }

  // The requests with this method whose path matches pattern.
  static std::vector<Json> matching(const Json& reqs, const std::string& method,
                                    const std::string& pattern) {
    // Entries are copied, in log order, so the result stays valid when the caller passes a
    // temporary, as in matching(requests(), ...).
    std::vector<Json> out;
    std::regex re(pattern);
    for (const Json& r : reqs) {
      // regex_match needs the whole path to fit. "/v1/versions/[0-9a-f]+/builds" therefore finds
      // the registration of a build but not the request to ".../builds/upload-url". An entry must
      // have both fields, since operator[] on a const Json has no fallback for a missing key.
      if (r["method"] == method && std::regex_match(r["path"].get<std::string>(), re)) {
        out.push_back(r);
      }
    }
    return out;
  }

  // A header of a logged request, or "" when it was not sent.
  static std::string header(const Json& req, const std::string& name) {
    for (auto& [k, v] : req["headers"].items()) {
      // Header names are compared without regard to case, as HTTP defines them. The first match
      // wins, and a header sent with an empty value looks the same as one not sent.
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v.get<std::string>();
    }
    return "";
  }

  // Pushes path as a linux build of demo-game at semver; the build id.
  std::string pushBuild(const std::string& path, const std::string& semver) {
    KivRun r = home_.run({"push", "--app", "demo-game", "--version", semver, "--os", "linux", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    // The newline after the group makes the match take the id up to the end of its line. The regex
    // is static, so it is compiled once for the whole run.
    static const std::regex re("registered build ([0-9a-f]+)\n");
    if (!std::regex_search(r.out, m, re)) {
      ADD_FAILURE() << "no build id in: " << r.out;
      return "";
    }
    return m[1];
  }

  // Members are destroyed in reverse order, so the server outlives home_, whose environment holds
  // the server's address.
  std::unique_ptr<testing::DevServer> server_;
  KivHome home_;
  std::string dir_;
};

TEST_F(PublishE2E, PushCreatesTheVersionThenReusesIt) {
  std::string content(300000, 'g');
  std::string file = writeFile("game.bin", content);
  // Hash and size are computed here from the bytes in memory, so kiv's output and the request body
  // are checked against values that kiv did not produce.
  std::string sha = hexDigest(sha256(content));
  std::string size = std::to_string(content.size());

  KivRun first = home_.run({"push", "--app", "demo-game", "--version", "1.2.0", "--os", "linux",
                            file});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");  // no progress line: standard error is not a terminal
  std::smatch m;
  // The match covers all of standard output, so a missing, extra or reordered line fails. The two
  // groups catch the build id once where it is registered and once in the download URL; they are
  // compared below.
  ASSERT_TRUE(std::regex_match(
      first.out, m,
      std::regex("creating version 1\\.2\\.0 \\(stable\\)…\n"
                 "uploading " + file + " \\(" + size + " bytes\\) → MEGA S4…\n"
                 "uploaded; sha256=" + sha + "\n"
                 "registered build ([0-9a-f]+)\n"
                 "download \\(after publish\\):\n"
                 "  curl -L " + server_->baseURL() + "/v1/builds/([0-9a-f]+)/download\n")))
      << first.out;
  EXPECT_EQ(m[1], m[2]);

  Json reqs = requests();
  auto created = matching(reqs, "POST", "/v1/apps/demo-game/versions");
  ASSERT_EQ(created.size(), 1u);
  // Equality of whole objects: a body with one more field fails as well as one with a wrong value.
  // No --channel was given, so "stable" is the default being checked.
  EXPECT_EQ(created[0]["body"],
            Json({{"channel", "stable"}, {"notes_html", ""}, {"semver", "1.2.0"}}));
  auto registered = matching(reqs, "POST", "/v1/versions/[0-9a-f]+/builds");
  ASSERT_EQ(registered.size(), 1u);
  Json body = registered[0]["body"];
  // operator[] on this non-const Json yields null for an absent key too, so these three lines hold
  // whether the field is sent as null or left out.
  EXPECT_TRUE(body["arch"].is_null());
  EXPECT_TRUE(body["entrypoint"].is_null());
  EXPECT_TRUE(body["ext_target"].is_null());
  EXPECT_EQ(body["requires_auth"], false);
  EXPECT_EQ(body["sha256"], sha);
  EXPECT_EQ(body["size_bytes"], Json(content.size()));
  EXPECT_EQ(body["filename"], "game.bin");
  EXPECT_EQ(body["ui_kind"], "gui");
  // Copied out now because registered is assigned again after the second push, and the version's
  // id is still needed then.
  std::string versionPath = registered[0]["path"];

  // The storage PUT carries no credentials and exactly the file.
  auto puts = matching(reqs, "PUT", ".*");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["listener"], "storage");
  EXPECT_EQ(header(puts[0], "Authorization"), "");
  EXPECT_EQ(header(puts[0], "Content-Length"), size);
  EXPECT_EQ(header(puts[0], "Content-Type"), "application/octet-stream");
  // contains asks whether the key is there under this spelling, where header() would give "" for a
  // header sent empty too.
  for (const char* own : {"User-Agent", "Kiv-Save-Protocol", "Accept", "Expect"}) {
    EXPECT_FALSE(puts[0]["headers"].contains(own)) << own << " sent with the storage PUT";
  }

  // The same semver and channel again: the version is reused.
  resetRequests();
  KivRun again = home_.run({"push", "--app", "demo-game", "--version", "1.2.0", "--os", "linux",
                            "--arch", "x86_64", file});
  ASSERT_EQ(again.status, 0) << again.err;
  // Both alternatives are removed wherever they occur, which leaves the id:
  // "/v1/versions/ab12/builds" becomes "ab12".
  std::string versionID = std::regex_replace(versionPath, std::regex("/v1/versions/|/builds"), "");
  EXPECT_TRUE(again.out.starts_with("reusing existing version 1.2.0 (stable) = " + versionID + "\n"))
      << again.out;
  reqs = requests();
  EXPECT_TRUE(matching(reqs, "POST", "/v1/apps/demo-game/versions").empty());
  registered = matching(reqs, "POST", "/v1/versions/[0-9a-f]+/builds");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["body"]["arch"], "x86_64");

  // The semver only under another channel: a new version.
  KivRun beta = home_.run({"push", "--app", "demo-game", "--version", "1.2.0", "--channel", "beta",
                           "--os", "linux", file});
  ASSERT_EQ(beta.status, 0) << beta.err;
  EXPECT_TRUE(beta.out.starts_with("creating version 1.2.0 (beta)…\n")) << beta.out;
}

TEST_F(PublishE2E, PushContentTypes) {
  // The cases cover an extension in capitals, a double extension, a name with no extension, and an
  // explicit --content-type that wins over what .zip would give.
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* want;
  } cases[] = {
      {"Game.ZIP", {"--entrypoint", "game.exe"}, "application/zip"},
      {"game.tar.gz", {}, "application/gzip"},
      {"gamebinary", {}, "application/octet-stream"},
      {"game.zip", {"--content-type", "application/x-custom"}, "application/x-custom"},
  };
  for (const auto& c : cases) {
    std::string file = writeFile(c.name, "content of " + std::string(c.name));
    resetRequests();
    // The four cases share version 3.0.0: the first creates it and the later ones reuse it. The
    // log is reset before each push, so the single presign and PUT found below belong to the
    // current case.
    std::vector<std::string> args = {"push", "--app", "demo-game", "--version", "3.0.0",
                                     "--os", "windows"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(file);
    KivRun r = home_.run(args);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    Json reqs = requests();
    auto presign = matching(reqs, "POST", "/v1/versions/[0-9a-f]+/builds/upload-url");
    ASSERT_EQ(presign.size(), 1u) << c.name;
    // The type has to be the same in two places: in the request for the upload URL, and in the PUT
    // to that URL checked below.
    EXPECT_EQ(presign[0]["body"]["content_type"], c.want) << c.name;
    EXPECT_EQ(presign[0]["body"]["filename"], c.name);
    auto puts = matching(reqs, "PUT", ".*");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(header(puts[0], "Content-Type"), c.want) << c.name;
  }
}

TEST_F(PublishE2E, PushChecksItsArgumentsBeforeAnyRequest) {
  std::string file = writeFile("x.bin", "x");
  // want is the text after "error: " on the last line. The first case leaves out only --version,
  // yet the message names all three required flags.
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"--app", "demo-game", "--os", "linux", file}, "--app, --version, --os are required"},
      {{"--app", "demo-game", "--version", "1", "--os", "browser_ext", file},
       "--ext-target is required when --os=browser_ext"},
      {{"--app", "demo-game", "--version", "1", "--os", "windows", "--ext-target", "chromium", file},
       "--ext-target is only valid when --os=browser_ext"},
      {{"--app", "demo-game", "--version", "1", "--os", "linux"},
       "exactly one positional FILE required"},
  };
  // One reset covers this loop and the flag runs after it; the check for an empty log at the end
  // of the test speaks for them together.
  resetRequests();
  for (const auto& c : cases) {
    std::vector<std::string> args = {"push"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KivRun r = home_.run(args);
    // A bad combination of arguments is found by the push command itself and gives status 1,
    // unlike the parser's 2 below. Usage comes first and the error is the last line.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("usage: kiv push --app SLUG")) << r.err;
    EXPECT_TRUE(r.err.ends_with(std::string("error: ") + c.want + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }

  // Flag problems end the process from the flag parser: 2 for an error, 0
  // for a help request.
  KivRun bad = home_.run({"push", "--bogus", file});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\nusage: kiv push ")) << bad.err;
  KivRun help = home_.run({"push", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.starts_with("usage: kiv push ")) << help.err;
  // The newline straight after the name checks that the flag is listed with no value beside it.
  EXPECT_NE(help.err.find("  -requires-auth\n"), std::string::npos) << help.err;
  EXPECT_TRUE(requests().empty());
}

TEST_F(PublishE2E, StorageRefusalFailsThePushBeforeRegistering) {
  std::string file = writeFile("game.bin", "bytes");
  // The fault is set before the log is reset and must still act on the push that follows, so
  // resetting the log must not clear faults.
  ASSERT_TRUE(server_->control().injectFault({{"method", "PUT"}, {"path", "/builds/*"},
                                              {"status", 403}, {"code", "access_denied"},
                                              {"message", "signature does not match"}}));
  resetRequests();
  KivRun r = home_.run({"push", "--app", "demo-game", "--version", "1.0.0", "--os", "linux", file});
  EXPECT_EQ(r.status, 1);
  std::smatch m;
  // A dot does not match a newline in this regex, so the storage answer has to be reported on a
  // single line.
  EXPECT_TRUE(std::regex_match(r.err, m,
                               std::regex("error: PUT to S3 failed: HTTP 403 (.*signature does "
                                          "not match.*)\n")))
      << r.err;
  // Output stops at the line that announces the upload; "uploaded" and "registered build" must not
  // follow. The log agrees: one PUT, so no second try after the 403, and no registration.
  EXPECT_TRUE(r.out.ends_with("→ MEGA S4…\n")) << r.out;
  Json reqs = requests();
  EXPECT_EQ(matching(reqs, "PUT", ".*").size(), 1u);
  EXPECT_TRUE(matching(reqs, "POST", "/v1/versions/[0-9a-f]+/builds").empty());
}

// A folder given as FILE fails when it is opened, before anything is presigned.
TEST_F(PublishE2E, PushOfAFolderFailsBeforeThePresign) {
  std::filesystem::create_directories(dir_ + "/adir");
  resetRequests();
  KivRun r = home_.run({"push", "--app", "demo-game", "--version", "1.0.0", "--os", "linux", dir_ + "/adir"});
  EXPECT_EQ(r.status, 1);
  // Windows refuses to open a folder as a file; Linux opens it and refuses
  // the read.
  EXPECT_EQ(r.err, kivIsWindows() ? "error: open " + dir_ + "/adir: access is denied\n"
                                  : "error: read " + dir_ + "/adir: is a directory\n");
  // Only the presign is ruled out. Requests that come earlier in a push, such as the one that
  // creates the version, do not fail this test.
  EXPECT_TRUE(matching(requests(), "POST", ".*/upload-url").empty());
}

// Storage that stores the object and answers 200, but whose answer breaks
// off before its body, has taken the upload: the push goes on and registers.
TEST_F(PublishE2E, StorageAnswerCutShortAfterSuccess) {
  std::string file = writeFile("game.bin", "bytes of a build");
  ASSERT_TRUE(server_->control().injectFault(
      {{"method", "PUT"}, {"path", "/builds/*"}, {"drop", true}, {"after", true}}));
  KivRun r = home_.run({"push", "--app", "demo-game", "--version", "1.0.0", "--os", "linux", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("registered build "), std::string::npos) << r.out;
}

// A PUT that never reaches storage names the URL without its query, which
// holds the presigned signature.
TEST_F(PublishE2E, StorageTransportFailureHidesTheSignature) {
  std::string file = writeFile("game.bin", "bytes");
  // A real push before any fault is set, which gives the sign case an existing build and lets the
  // push case reuse version 1.0.0.
  std::string build = pushBuild(file, "1.0.0");
  ASSERT_FALSE(build.empty());
  // Port 1 on the loopback address is expected to have no listener, so the connection itself fails
  // and there is no HTTP status to report.
  const std::string unreachable = "http://127.0.0.1:1/objects/k";
  struct Case {
    const char* presignPath;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"/v1/versions/*",
       {"push", "--app", "demo-game", "--version", "1.0.0", "--os", "linux", file},
       "error: PUT to S3: PUT " + unreachable + ": "},
      {"/v1/builds/*", {"sign", "--upload", build, file}, "error: PUT sig to S3: PUT " + unreachable + ": "},
  };
  for (const auto& c : cases) {
    // The made-up presign answer sends kiv to the unreachable address with a secret in the query.
    // want has ": " directly after the path, so the starts_with check already fails if the query
    // is printed; the two searches cover the rest of both streams.
    ASSERT_TRUE(server_->control().injectFault(
        {{"method", "POST"}, {"path", c.presignPath},
         {"body", {{"upload_url", unreachable + "?expires=1&sig=topsecret"}, {"s3_key", "k"}}}}));
    KivRun r = home_.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.want)) << r.err;
    EXPECT_EQ(r.err.find("topsecret"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("topsecret"), std::string::npos) << r.out;
  }
}

TEST_F(PublishE2E, SignUploadWithAndWithoutLocalFile) {
  std::string content(10000, 's');
  std::string file = writeFile("game.bin", content);
  std::string build = pushBuild(file, "1.0.0");
  ASSERT_FALSE(build.empty());
  // Build ids are hex digits, so they can go into the pattern as they are. Group 1 is the size of
  // the signature, group 2 its storage key.
  const std::regex uploadLines(
      "uploading sig \\((\\d+) bytes\\) → MEGA S4…\n"
      "registered sig on build " + build + "\n"
      "  s3_key=(signatures/" + build + "/[0-9a-f]+)\n");

  // Only --upload: nothing written locally.
  resetRequests();
  KivRun r = home_.run({"sign", "--upload", build, file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, uploadLines)) << r.out;
  EXPECT_FALSE(std::filesystem::exists(file + ".dezivi"));
  Json reqs = requests();
  auto presign = matching(reqs, "POST", "/v1/builds/" + build + "/signature/upload-url");
  ASSERT_EQ(presign.size(), 1u);
  // The printed size is turned into a number because Json does not treat 123 and "123" as equal.
  EXPECT_EQ(presign[0]["body"], Json({{"content_type", "application/octet-stream"},
                                      {"size_bytes", std::stoll(m[1])}}));
  auto reg = matching(reqs, "POST", "/v1/builds/" + build + "/signature");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["body"], Json({{"s3_key", m[2]}}));

  // With -o: the file first, then the upload of the same bytes.
  std::string out = dir_ + "/x.dezivi";
  r = home_.run({"sign", "-o", out, "--upload", build, file});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string local = readFile(out);
  // The "signed" line comes before the upload lines, and uploadLines has to match a whole string,
  // so the output is cut where the upload starts.
  size_t cut = r.out.find("uploading sig");
  ASSERT_NE(cut, std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with("signed " + file + " → " + out + "\n")) << r.out;
  // tail needs a name: m holds iterators into the string it matched, and m[1] is read after the
  // match.
  std::string tail = r.out.substr(cut);
  ASSERT_TRUE(std::regex_match(tail, m, uploadLines)) << tail;
  EXPECT_EQ(m[1], std::to_string(local.size()));
}

TEST_F(PublishE2E, PatchBetweenTwoPublishedBuilds) {
  std::string v1(200000, 'a');
  // 7919 leaves 15 when divided by 26, so the letters step by 15: a, p, e and so on, through all
  // 26 before they repeat.
  for (size_t i = 0; i < v1.size(); i++) v1[i] = char('a' + (i * 7919) % 26);
  // The 11 inserted bytes make v2 200011 bytes long and move its second half, so that half no
  // longer sits at the offsets it had in v1.
  std::string v2 = v1.substr(0, 100000) + "a new level" + v1.substr(100000);
  std::string f1 = writeFile("game-1.bin", v1), f2 = writeFile("game-2.bin", v2);
  std::string b1 = pushBuild(f1, "1.0.0"), b2 = pushBuild(f2, "1.0.1");
  ASSERT_FALSE(b1.empty());
  ASSERT_FALSE(b2.empty());
  // patch fetches the signature of the source build from the server, so it has to be uploaded
  // first. The next test shows the 404 without it.
  ASSERT_TRUE(succeeded(home_.run({"sign", "--upload", b1, f1})));

  resetRequests();
  auto before = files();
  KivRun r = home_.run({"patch", "--from-build", b1, "--to-build", b2, "--target-file", f2});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  // Groups in order: computed size, percentage with one decimal, uploaded size, patch id, storage
  // key.
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex("fetching source sig for build " + b1 + "…\n"
                 "computed patch: (\\d+) bytes \\((\\d+\\.\\d)% of target\\)\n"
                 "uploading patch \\((\\d+) bytes\\) → MEGA S4…\n"
                 "registered patch ([0-9a-f]+)\n"
                 "  from=" + b1 + "\n"
                 "  to=" + b2 + "\n"
                 "  s3_key=(patches/\\S+)\n"
                 "download patch:\n"
                 "  curl -L " + server_->baseURL() + "/v1/patches/" + b1 + "/" + b2 + "/download\n")))
      << r.out;
  EXPECT_EQ(m[1], m[3]);
  int64_t patchSize = std::stoll(m[1]);
  // The bound is 200011 / 4 = 50002 bytes. A patch that carried the moved half literally would
  // need about 100000, so this shows that data from v1 is reused after the insertion.
  EXPECT_LT(patchSize, int64_t(v2.size()) / 4);
  EXPECT_EQ(files(), before);  // no local patch file without -o

  Json reqs = requests();
  auto reg = matching(reqs, "POST", "/v1/patches");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["body"], Json({{"from_build_id", b1}, {"s3_key", m[5]},
                                  {"size_bytes", patchSize}, {"to_build_id", b2}}));
  // The signature came from storage on another host and port, without the
  // token that the API request carried.
  auto api = matching(reqs, "GET", "/v1/builds/" + b1 + "/signature/download");
  ASSERT_EQ(api.size(), 1u);
  EXPECT_NE(header(api[0], "Authorization"), "");
  auto fetched = matching(reqs, "GET", "/signatures/.*");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]["listener"], "storage");
  EXPECT_EQ(header(fetched[0], "Authorization"), "");

  // With -o the same patch is kept locally too, and applying it to the
  // first build gives the second.
  std::string out = dir_ + "/1-to-2.zazezadi";
  // The same pair of builds is patched a second time, which the server has to accept. r.out is
  // replaced here and m no longer refers to live text, but patchSize was copied out as a number.
  r = home_.run({"patch", "--from-build", b1, "--to-build", b2, "--target-file", f2, "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("saved patch locally → " + out + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(int64_t(readFile(out).size()), patchSize);
  std::string rebuilt = dir_ + "/rebuilt.bin";
  r = home_.run({"apply", "-o", rebuilt, f1, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(rebuilt), v2);
}

TEST_F(PublishE2E, PatchFailsOnAMissingOrBadSourceSignature) {
  std::string f1 = writeFile("a.bin", "first"), f2 = writeFile("b.bin", "second");
  std::string b1 = pushBuild(f1, "1.0.0"), b2 = pushBuild(f2, "1.0.1");
  ASSERT_FALSE(b1.empty());

  // b1 was pushed but not signed, so the server has no signature to hand out.
  KivRun r = home_.run({"patch", "--from-build", b1, "--to-build", b2, "--target-file", f2});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: fetch source sig: HTTP 404: ")) << r.err;
  EXPECT_NE(r.err.find("no signature stored"), std::string::npos) << r.err;

  // The server refuses to attach something that is not a signature, so a
  // server that answers one anyway is made up with a fault.
  ASSERT_TRUE(server_->control().injectFault({{"path", "/v1/builds/" + b1 + "/signature/download"},
                                              {"status", 200},
                                              {"text", "this is not a signature"}}));

  r = home_.run({"patch", "--from-build", b1, "--to-build", b2, "--target-file", f2});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: parse source sig: ")) << r.err;
  // Nothing after the fetch line: the bad signature stops the command before a patch is computed
  // or uploaded.
  EXPECT_EQ(r.out, "fetching source sig for build " + b1 + "…\n");
}

// --json: one JSON object on standard output, whose fields are what the
// server registered; progress on standard error; errors as without it.
TEST_F(PublishE2E, JSONResultsForScripts) {
  std::string v1(50000, 'a'), v2 = std::string(50000, 'a') + "more";
  std::string f1 = writeFile("game-1.bin", v1), f2 = writeFile("game-2.bin", v2);
  std::string b1 = pushBuild(f1, "1.0.0");
  ASSERT_FALSE(b1.empty());

  // Parses r's standard output as one JSON object.
  auto result = [](const KivRun& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    // With exceptions turned off, text that is not exactly one JSON value gives a discarded value,
    // which is not an object. A stray progress line on standard output is caught this way.
    Json j = Json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.out;
    return j;
  };

  resetRequests();
  KivRun r = home_.run({"push", "--json", "--app", "demo-game", "--version", "1.0.1", "--os", "linux", f2});
  Json pushed = result(r);
  // With --json the progress lines move to standard error, which stays empty in a plain push.
  EXPECT_NE(r.err.find("registered build "), std::string::npos) << r.err;
  auto reg = matching(requests(), "POST", "/v1/versions/[0-9a-f]+/builds");
  ASSERT_EQ(reg.size(), 1u);
  std::string versionPath = reg[0]["path"];
  // Takes what stands between the 13 characters of "/v1/versions/" and the 7 of "/builds". For
  // "/v1/versions/ab12/builds", 24 long, that is 24 - 20 = 4 characters from position 13: "ab12".
  std::string versionID = versionPath.substr(std::string("/v1/versions/").size(),
                                             versionPath.size() - std::string("/v1/versions//builds").size());
  std::string b2 = pushed.value("build_id", "");
  EXPECT_EQ(pushed, Json({{"build_id", b2},
                          {"version", "1.0.1"},
                          {"version_id", versionID},
                          {"channel", "stable"},
                          {"sha256", hexDigest(sha256(v2))},
                          {"size_bytes", v2.size()},
                          {"download_url", server_->baseURL() + "/v1/builds/" + b2 + "/download"}}));
  // b2 comes from the output itself, so an empty id would agree with itself in the comparison
  // above; this line catches it.
  EXPECT_NE(b2, "");

  resetRequests();
  // The underscore is there because signed is a C++ keyword.
  Json signed_ = result(home_.run({"sign", "--upload", b1, "--json", f1}));
  auto sigReg = matching(requests(), "POST", "/v1/builds/" + b1 + "/signature");
  ASSERT_EQ(sigReg.size(), 1u);
  EXPECT_EQ(signed_["build_id"], b1);
  EXPECT_EQ(signed_["s3_key"], sigReg[0]["body"]["s3_key"]);
  EXPECT_EQ(signed_["sha256"], hexDigest(sha256(v1)));
  EXPECT_EQ(signed_["block_size"], 4096);

  resetRequests();
  Json patched = result(home_.run({"patch", "--json", "--from-build", b1, "--to-build", b2, "--target-file", f2}));
  auto patchReg = matching(requests(), "POST", "/v1/patches");
  ASSERT_EQ(patchReg.size(), 1u);
  EXPECT_EQ(patched["from_build_id"], b1);
  EXPECT_EQ(patched["to_build_id"], b2);
  EXPECT_EQ(patched["size_bytes"], patchReg[0]["body"]["size_bytes"]);
  EXPECT_EQ(patched["s3_key"], patchReg[0]["body"]["s3_key"]);
  EXPECT_TRUE(patched["patch_id"].is_string() && !patched["patch_id"].get<std::string>().empty()) << patched;

  // A failure prints nothing on standard output, and the same error line.
  home_.set("KIV_API_BASE", "http://127.0.0.1:1");
  KivRun plain = home_.run({"push", "--app", "demo-game", "--version", "1.0.2", "--os", "linux", f2});
  r = home_.run({"push", "--app", "demo-game", "--version", "1.0.2", "--os", "linux", "--json", f2});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, plain.err);
}

}  // namespace
}  // namespace kiv::e2e
