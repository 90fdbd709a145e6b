// The save transfer protocol against the local platform server, with its
// faults; what kiv sent is counted from the server's request log.
#include "saves/sync/transfer.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/format.h"
#include "cmd/kiv/api.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "saves/archive/fingerprint.h"
#include "tests/support/test_platform.h"

namespace kiv {
namespace {

// The four paths below spell this slug out again, so a change here has to be made in each of them
// too.
constexpr const char* kApp = "demo-game";
constexpr const char* kPresign = "/v1/apps/demo-game/saves/upload-url";
constexpr const char* kRegister = "/v1/apps/demo-game/saves";
constexpr const char* kMetadata = "/v1/apps/demo-game/saves/metadata";
constexpr const char* kDownload = "/v1/apps/demo-game/saves/download";

// The message as wanted, where a want ending in "*" is a prefix.
void expectMessage(const std::string& got, const std::string& want) {
  // The star itself is cut off before comparing: "download save: *" accepts a text that begins
  // with "download save: ". It serves messages whose tail comes from the system or the HTTP layer.
  // Without a star the whole text must match.
  if (want.ends_with("*")) {
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// One server for the suite (the shared client keeps its connection, which a
// server stopping after every test would wait out); each test starts from
// no cloud save, no faults and an empty request log.
class TransferTest : public ::testing::Test {
 protected:
  // The order matters: seeding comes before the login as alice, and KIV_API_BASE before api(),
  // which is given only a path. A failed ASSERT leaves this function early, with token_ still
  // empty.
  static void SetUpTestSuite() {
    auto srv = testing::TestPlatform::start();
    if (!srv) {
      // A server that can't start is not a failure here: the text is kept and server_ stays null,
      // which makes SetUp skip each test with that text.
      startErr_ = srv.error().message();
      return;
    }
    server_ = std::move(*srv);
    auto seeded = server_->control().seed(testing::demoSeed());
    ASSERT_TRUE(seeded) << seeded.error().message();
    ASSERT_TRUE(platform::setEnv("KIV_API_BASE", server_->baseURL()).ok());
    Json login = {{"email", "alice@example.com"}, {"password", "alice-password"}};
    Json answer;
    ASSERT_TRUE(api("POST", "/v1/auth/login", &login, &answer, "").ok());
    token_ = answer["access_token"].get<std::string>();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    // Has to come before the first ctl(), which dereferences server_. The macro returns from
    // SetUp, and the test body is then not run.
    if (!server_) GTEST_SKIP() << startErr_;
    ASSERT_TRUE(ctl().clearFaults());
    ASSERT_TRUE(ctl().deleteCloudSave("alice", kApp));
    // Puts back the upload limit that DownloadLimitByDeclaredLength raises, since the server and
    // its settings outlive a single test.
    ASSERT_TRUE(ctl().settings({{"max_save_bytes", 67108864}}));
    // Records the wait instead of sleeping, so the backoff cases cost no time and can be compared
    // exactly. The lambda holds this fixture's pointer, so it must not outlive the fixture;
    // TearDown replaces it.
    registerSleeper = [this](std::chrono::milliseconds d) { waits_.push_back(d.count()); };
    reset();
  }
  // Runs after a skipped or failed SetUp as well, so the global is left with a function that
  // refers to no destroyed fixture.
  void TearDown() override { registerSleeper = [](std::chrono::milliseconds d) { platform::sleepFor(d); }; }

  testing::DevServerControl& ctl() { return server_->control(); }
  // Tests call this again after staging saves, faults or stored objects, just before the call they
  // examine, so that the request counts and waits cover that call alone.
  void reset() {
    ASSERT_TRUE(ctl().resetRequests());
    waits_.clear();
  }
  // A fault without "count" hits one request, which is why a single refusal can be followed by
  // success; "count" makes it hit that many. The ASSERT returns only from this helper, but the
  // test is still marked as failed.
  void fault(const Json& f) {
    auto r = ctl().injectFault(f);
    ASSERT_TRUE(r) << r.error().message();
  }

  Json requests() {
    auto r = ctl().requests();
    EXPECT_TRUE(r) << r.error().message();
    // On failure an empty array keeps the callers' loops valid. The check above is an EXPECT
    // because ASSERT can't be used in a function that returns a value.
    return r ? (*r)["requests"] : Json::array();
  }
  // The logged requests with this method whose path matches pathRegex.
  std::vector<Json> sent(const std::string& method, const std::string& pathRegex) {
    std::vector<Json> out;
    std::regex re(pathRegex);
    for (const Json& r : requests()) {
      // regex_match must cover the whole path. With a search instead, kRegister would also count
      // the presign, metadata and download requests, whose paths all begin with it.
      if (r["method"] == method && std::regex_match(r["path"].get<std::string>(), re)) out.push_back(r);
    }
    return out;
  }
  // The counts are taken from a newly fetched log at each call, so they include everything since
  // the last reset(), also earlier uploads in the same test.
  size_t presigns() { return sent("POST", kPresign).size(); }
  size_t registers() { return sent("POST", kRegister).size(); }
  std::vector<Json> puts() {
    std::vector<Json> out;
    for (const Json& r : requests()) {
      // Chosen by listener rather than by path, because the object's path comes from the presign
      // answer and isn't known beforehand. A PUT to an address other than this server's doesn't
      // show up here.
      if (r["listener"] == "storage" && r["method"] == "PUT") out.push_back(r);
    }
    return out;
  }

  // Asks through the control interface and not through the transfer functions, so what uploadSave
  // reports is checked against the server's own record.
  testing::CloudSaveInfo cloud() {
    auto c = ctl().cloudSave("alice", kApp);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : testing::CloudSaveInfo{};
  }

  // An upload presigned and stored by hand, not registered.
  pendingUpload storedNotRegistered(const std::string& bytes, const std::string& base) {
    Json body = {{"base_sha256", base}, {"force", false}, {"size_bytes", bytes.size()}};
    Json answer;
    // Taken before the presign request, so the recorded age is never less than the real age of the
    // URL. Taken afterwards, the record could count as reusable a little longer than it should.
    Time issued = platform::now();
    EXPECT_TRUE(api("POST", kPresign, &body, &answer, token_).ok());
    EXPECT_TRUE(putBytes(answer["upload_url"].get<std::string>(), bytes, "application/gzip").ok());
    return {answer["s3_key"].get<std::string>(), sha256Bytes(bytes), int64_t(bytes.size()), issued};
  }

  // No message may carry the access token or a storage signature.
  void expectNoSecret(const std::string& message) {
    EXPECT_EQ(message.find(token_), std::string::npos) << message;
    // The faked URLs carry "sig=secret0123" or "sig=secret", so either half of the parameter gives
    // away a query that was copied into a message. The last check keeps each message to one line.
    EXPECT_EQ(message.find("sig="), std::string::npos) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }

  // The static members are shared by the whole suite; the others are made anew for each test. A
  // null server_ means that the start failed.
  static inline std::unique_ptr<testing::TestPlatform> server_;
  static inline std::string startErr_;
  static inline std::string token_;
  std::vector<int64_t> waits_;  // milliseconds, as registerSleeper was asked
  // 5002 bytes, of which the tests use only the content, length and hash. It must be declared
  // before sha_, since members are initialized in the order of declaration and sha_ is computed
  // from it.
  const std::string archive_ = std::string("\x1f\x8b") + std::string(5000, 'a');
  const std::string sha_ = sha256Bytes(archive_);
};

TEST_F(TransferTest, UploadSendsOnlyTheContentTypeToStorage) {
  Time before = platform::now();
  auto r = uploadSave(kApp, token_, "", false, std::nullopt, archive_, sha_);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.uploaded);
  EXPECT_EQ(r.uploaded->SHA256, sha_);
  EXPECT_EQ(r.uploaded->Size, int64_t(archive_.size()));
  EXPECT_FALSE(r.uploaded->S3Key.empty());
  // Compared in whole seconds and only from below: the time of issue must not lie before the
  // upload began.
  EXPECT_GE(r.uploaded->IssuedAt.unix, before.unix);
  EXPECT_EQ(cloud().sha256, sha_);
  EXPECT_EQ(cloud().s3Key, r.uploaded->S3Key);

  EXPECT_EQ(presigns(), 1u);
  EXPECT_EQ(registers(), 1u);
  auto p = puts();
  ASSERT_EQ(p.size(), 1u);
  // An allow list, compared in lower case as header names are case-insensitive. Apart from
  // Content-Type it holds what an HTTP client adds by itself, so an Authorization header sent
  // along to storage would fail here.
  for (auto& [name, value] : p[0]["headers"].items()) {
    std::string n = asciiLower(name);
    EXPECT_TRUE(n == "content-type" || n == "content-length" || n == "host" || n == "accept" ||
                n == "expect" || n == "connection")
        << "kiv sent " << name << ": " << value;
  }
  auto reg = sent("POST", kRegister);
  // The whole body is compared, so an extra or missing field fails too. The empty base_sha256 goes
  // with a first upload, when there is no cloud save yet.
  EXPECT_EQ(reg[0]["body"], (Json{{"base_sha256", ""}, {"force", false}, {"s3_key", r.uploaded->S3Key},
                                  {"sha256", sha_}, {"size_bytes", archive_.size()}}));
}

// The register answers that decide on a new presign or PUT, counted.
TEST_F(TransferTest, RegisterRefusalsAndRetries) {
  // How the counts arise, for "upload_changed twice": presign, PUT, register refused; PUT again to
  // the same URL, register refused; then a second presign, PUT and a register that succeeds. That
  // makes 2 presigns, 3 PUTs and 3 registers. An expired or missing upload skips the resend and
  // goes straight to a new presign, at most presignRounds in all.
  struct Case {
    const char* name;
    Json fault;
    // False in all the cases here; what a forced register does on a lost answer is tested
    // separately below.
    bool force;
    std::string wantErr;  // "" for success
    size_t wantPresigns, wantPuts, wantRegisters;
    // The wait grows with the attempt: 1000 ms after the first and 2000 ms after the second. There
    // is none after the third, as registerAttempts is then used up, so three 503s and two 503s
    // show the same list.
    std::vector<int64_t> wantWaits;
  } cases[] = {
      {"upload_changed once: the same bytes again to the same URL",
       {{"status", 400}, {"code", "upload_changed"}, {"message", "changed"}}, false, "", 1, 2, 2, {}},
      {"upload_changed twice: a new presign after the one resend",
       {{"status", 400}, {"code", "upload_changed"}, {"message", "changed"}, {"count", 2}}, false, "", 2, 3, 3, {}},
      {"upload_expired twice",
       {{"status", 400}, {"code", "upload_expired"}, {"message", "presign again"}, {"count", 2}}, false,
       "register save: HTTP 400 upload_expired: presign again", 2, 2, 2, {}},
      {"upload_missing once",
       {{"status", 400}, {"code", "upload_missing"}, {"message", "gone"}}, false, "", 2, 2, 2, {}},
      {"another 400 code",
       {{"status", 400}, {"code", "too_big"}, {"message", "no"}}, false, "register save: HTTP 400 too_big: no", 1, 1,
       1, {}},
      {"three 503s",
       {{"status", 503}, {"code", "unavailable"}, {"message", "try later"}, {"count", 3}}, false,
       "register save: HTTP 503 unavailable: try later", 1, 1, 3, {1000, 2000}},
      {"two 503s, then the register goes through",
       {{"status", 503}, {"code", "unavailable"}, {"message", "try later"}, {"count", 2}}, false, "", 1, 1, 3,
       {1000, 2000}},
      {"a 401 is not retried",
       {{"status", 401}, {"code", "unauthorized"}, {"message", "token expired"}, {"count", 3}}, false,
       "register save: HTTP 401 unauthorized: token expired", 1, 1, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uploads with an empty base, so a save registered by an earlier case has to go
    // first.
    ASSERT_TRUE(ctl().deleteCloudSave("alice", kApp));
    // A case may stop before its fault is used up: the 401 case sends one register although its
    // fault would answer three. What is left must not reach the next case.
    ASSERT_TRUE(ctl().clearFaults());
    Json f = c.fault;
    f["method"] = "POST";
    f["path"] = kRegister;
    fault(f);
    reset();
    auto r = uploadSave(kApp, token_, "", c.force, std::nullopt, archive_, sha_);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(r.err) << r.err.message();
      ASSERT_TRUE(r.uploaded);
      EXPECT_EQ(cloud().sha256, sha_);
      EXPECT_EQ(cloud().s3Key, r.uploaded->S3Key);
    } else {
      EXPECT_EQ(r.err.message(), c.wantErr);
      EXPECT_FALSE(r.uploaded);  // nothing the server did not take
      EXPECT_FALSE(cloud().exists);
    }
    EXPECT_EQ(presigns(), c.wantPresigns);
    auto p = puts();
    EXPECT_EQ(p.size(), c.wantPuts);
    // Tied to the beginning of the case's name: renaming that case would silently drop these
    // checks. The query holds the signature, so equal path and query show that the second PUT used
    // the first presign.
    if (std::string(c.name).starts_with("upload_changed once")) {
      ASSERT_EQ(p.size(), 2u);
      EXPECT_EQ(p[0]["path"], p[1]["path"]);
      EXPECT_EQ(p[0]["query"], p[1]["query"]);
    }
    EXPECT_EQ(registers(), c.wantRegisters);
    EXPECT_EQ(waits_, c.wantWaits);
  }
}

// A forced register whose outcome is unknown is settled by the metadata,
// never sent again.
TEST_F(TransferTest, ForcedRegisterWithUnknownOutcome) {
  // With "after" the server carries out the register and only then answers with the fault; without
  // it the register has no effect. In wantErr, OLD stands for the shortened hash of the save
  // already there, filled in below.
  struct Case {
    const char* name;
    std::vector<Json> faults;
    std::string wantErr;
  } cases[] = {
      {"answer lost after it took effect",
       {{{"method", "POST"}, {"path", kRegister}, {"after", true}, {"status", 504}, {"code", ""},
         {"message", "gateway timeout"}}},
       ""},
      {"503 without effect",
       {{{"method", "POST"}, {"path", kRegister}, {"status", 503}, {"code", "unavailable"}, {"message", "busy"}}},
       "save conflict: the forced upload's outcome is unknown (HTTP 503 unavailable: busy) and the cloud save "
       "(sha256=OLD) is not this upload, so it was not overwritten again. Check `kiv saves status demo-game`, then "
       "re-run `kiv saves push demo-game --force` if you still want to replace it"},
      {"metadata unavailable too",
       {{{"method", "POST"}, {"path", kRegister}, {"status", 502}, {"code", ""}, {"message", "gateway"}},
        {{"method", "GET"}, {"path", kMetadata}, {"status", 503}, {"code", "unavailable"}, {"message", "busy"}}},
       "save conflict: the forced upload's outcome is unknown (HTTP 502 : gateway) and the cloud save "
       "(sha256=unknown) is not this upload, so it was not overwritten again. Check `kiv saves status demo-game`, "
       "then re-run `kiv saves push demo-game --force` if you still want to replace it"},
  };
  const std::string old = "an older save";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, because the first one replaces it. A different save must be in
    // place, so that the metadata can tell this upload from what was there before.
    ASSERT_TRUE(ctl().setCloudSave("alice", kApp, old));
    ASSERT_TRUE(ctl().clearFaults());
    for (const Json& f : c.faults) fault(f);
    reset();
    auto r = uploadSave(kApp, token_, "", true, std::nullopt, archive_, sha_);
    // One register in every case, whatever the outcome: a second forced one could overwrite a save
    // that another computer stored in the meantime.
    EXPECT_EQ(registers(), 1u);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(r.err) << r.err.message();
      ASSERT_TRUE(r.uploaded);
      EXPECT_EQ(cloud().sha256, sha_);
      // A single metadata request is enough: it shows this archive's hash, so the 504 is turned
      // into success.
      EXPECT_EQ(sent("GET", kMetadata).size(), 1u);
    } else {
      // Messages show the first 12 digits of a hash. The text of the last case contains no OLD and
      // passes through unchanged.
      std::string want = std::regex_replace(c.wantErr, std::regex("OLD"), sha256Bytes(old).substr(0, 12));
      EXPECT_EQ(r.err.message(), want);
      // The message begins with "save conflict", yet the error is not errSaveConflict, so code
      // that tests with is() doesn't take it for an ordinary conflict. No pending upload is handed
      // back either.
      EXPECT_FALSE(is(r.err, errSaveConflict));
      EXPECT_FALSE(r.uploaded);
      EXPECT_EQ(cloud().sha256, sha256Bytes(old));
    }
    EXPECT_TRUE(waits_.empty());
  }
}

// A conflict at register hands back the stored object; a later forced push
// of the same bytes registers it without a presign or PUT, and one that
// the server no longer knows is presigned and sent afresh.
TEST_F(TransferTest, PendingUploadReuse) {
  ASSERT_TRUE(ctl().setCloudSave("alice", kApp, "someone else's save"));
  const std::string base = sha256Bytes("someone else's save");
  // The conflict comes from this fault alone: base matches the save in the cloud, so the presign
  // goes through and the object is stored before the register is refused.
  fault({{"method", "POST"}, {"path", kRegister}, {"status", 409}, {"code", "save_conflict"}, {"message", "moved"}});
  auto conflict = uploadSave(kApp, token_, base, false, std::nullopt, archive_, sha_);
  EXPECT_TRUE(is(conflict.err, errSaveConflict));
  ASSERT_TRUE(conflict.uploaded);  // stored, worth keeping

  reset();
  auto forced = uploadSave(kApp, token_, base, true, conflict.uploaded, archive_, sha_);
  ASSERT_FALSE(forced.err) << forced.err.message();
  // The record comes back unchanged, time of issue included, so reusing an upload doesn't prolong
  // its lifetime.
  EXPECT_EQ(*forced.uploaded, *conflict.uploaded);
  EXPECT_EQ(presigns(), 0u);
  EXPECT_EQ(puts().size(), 0u);
  EXPECT_EQ(registers(), 1u);
  EXPECT_EQ(cloud().sha256, sha_);

  // Not reusable for other bytes: presigned and sent.
  const std::string other = archive_ + "b";
  reset();
  // The base is sha_ because the forced push has just made archive_ the cloud save. The pending
  // record carries the hash and size of archive_, so it doesn't fit the longer bytes.
  auto fresh = uploadSave(kApp, token_, sha_, false, conflict.uploaded, other, sha256Bytes(other));
  ASSERT_FALSE(fresh.err) << fresh.err.message();
  EXPECT_NE(fresh.uploaded->S3Key, conflict.uploaded->S3Key);
  EXPECT_EQ(presigns(), 1u);
  EXPECT_EQ(puts().size(), 1u);

  // Reusable by its record, but unknown to the server: one new presign.
  pendingUpload unknown{"saves/nothing-here", sha_, int64_t(archive_.size()), platform::now()};
  reset();
  auto again = uploadSave(kApp, token_, sha256Bytes(other), false, unknown, archive_, sha_);
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(presigns(), 1u);
  EXPECT_EQ(puts().size(), 1u);
  // The first register names the unknown key and is refused; the second follows the new presign
  // and PUT. A stale record thus costs one extra request but doesn't fail the upload.
  EXPECT_EQ(registers(), 2u);

  // One presigned and stored elsewhere registers directly.
  const std::string third = archive_ + "c";
  pendingUpload stored = storedNotRegistered(third, sha_);
  // Drops the presign and PUT that storedNotRegistered itself made; otherwise the count of zero
  // below could not hold.
  reset();
  auto direct = uploadSave(kApp, token_, sha_, false, stored, third, sha256Bytes(third));
  ASSERT_FALSE(direct.err) << direct.err.message();
  EXPECT_EQ(presigns() + puts().size(), 0u);
  EXPECT_EQ(cloud().sha256, sha256Bytes(third));
}

TEST(ReusableFor, ShaSizeAndAge) {
  const std::string bytes = "archive bytes";
  const std::string sha = sha256Bytes(bytes);
  // One fixed instant, passed to reusableFor as well, so the limits can be tested to the
  // nanosecond without the running clock moving them.
  const Time now = platform::now();
  // Counts back from now. at(82799, 999999999) is one nanosecond short of 82800 seconds and still
  // reusable, while at(82800) is not. The negative nanosecond in at(0, -1) gives a time just after
  // now, which is refused.
  auto at = [&](int64_t secondsAgo, int32_t nanosAgo = 0) {
    int64_t ns = now.unixNanos() - secondsAgo * 1000000000 - nanosAgo;
    return timeFromUnixNanos(ns);
  };
  // The record that passes. The refused cases mostly change one field of it, so a failure points
  // to a single condition.
  pendingUpload good{"saves/k", sha, int64_t(bytes.size()), at(60)};
  struct Case {
    const char* name;
    std::optional<pendingUpload> p;
    bool want;
  } cases[] = {
      {"fresh", good, true},
      {"none", std::nullopt, false},
      {"no key", pendingUpload{"", sha, good.Size, good.IssuedAt}, false},
      {"other sha", pendingUpload{"saves/k", sha256Bytes("x"), good.Size, good.IssuedAt}, false},
      {"other length", pendingUpload{"saves/k", sha, good.Size + 1, good.IssuedAt}, false},
      {"just under 23 hours", pendingUpload{"saves/k", sha, good.Size, at(82799, 999999999)}, true},
      {"23 hours", pendingUpload{"saves/k", sha, good.Size, at(82800)}, false},
      {"issued in the future", pendingUpload{"saves/k", sha, good.Size, at(0, -1)}, false},
      {"issued now", pendingUpload{"saves/k", sha, good.Size, now}, true},
      {"never issued (zero time)", pendingUpload{"saves/k", sha, good.Size, Time{}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(reusableFor(c.p, bytes, sha, now), c.want) << c.name;
}

// A forced register that fails at the transport level is not repeated; with
// the metadata out of reach too, the outcome stays unknown.
TEST(ForcedRegister, TransportFailureIsSettledNotRetried) {
  // Kept to be put back afterwards, with unset told apart from set, since the environment is
  // shared by every test in the process.
  const std::optional<std::string> base = platform::lookupEnv("KIV_API_BASE");
  // A port where no server is expected, so both the register and the metadata request fail without
  // any HTTP answer.
  ASSERT_TRUE(platform::setEnv("KIV_API_BASE", "http://127.0.0.1:1").ok());
  std::vector<int64_t> waits;
  registerSleeper = [&](std::chrono::milliseconds d) { waits.push_back(d.count()); };
  const std::string bytes = "archive";
  pendingUpload p{"saves/k", sha256Bytes(bytes), int64_t(bytes.size()), platform::now()};
  auto r = uploadSave(kApp, "t0k", "", true, p, bytes, p.SHA256);
  // This and the environment are restored before the first ASSERT on the result. A failed ASSERT
  // returns at once and would leave the global with a lambda that refers to the local waits.
  registerSleeper = [](std::chrono::milliseconds d) { platform::sleepFor(d); };
  if (base) {
    ASSERT_TRUE(platform::setEnv("KIV_API_BASE", *base).ok());
  } else {
    ASSERT_TRUE(platform::unsetEnv("KIV_API_BASE").ok());
  }
  ASSERT_TRUE(r.err);
  // Only the start and end are compared, because the text between them is the transport error,
  // which differs between systems.
  EXPECT_TRUE(r.err.message().starts_with(
      "save conflict: the forced upload's outcome is unknown (POST http://127.0.0.1:1/v1/apps/demo-game/saves: "))
      << r.err.message();
  EXPECT_TRUE(r.err.message().ends_with(
      ") and the cloud save (sha256=unknown) is not this upload, so it was not overwritten again. Check `kiv saves "
      "status demo-game`, then re-run `kiv saves push demo-game --force` if you still want to replace it"))
      << r.err.message();
  EXPECT_FALSE(r.uploaded);
  EXPECT_TRUE(waits.empty());
}

// Presign and PUT failures: one line each, no secret, nothing registered.
TEST_F(TransferTest, PresignAndPutFailures) {
  // Appended to the faked upload URLs. The wanted messages show those URLs without it, so the
  // query has to be removed before a URL is put into an error.
  const std::string secretURL = "?expires=1&sig=secret0123";
  struct Case {
    const char* name;
    // A "body" replaces the presign answer, which lets a case send uploadSave to a URL that the
    // server itself would not issue.
    Json fault;
    std::string wantErr;  // a prefix when it ends in "*"
    bool conflict = false;
  } cases[] = {
      {"conflict at presign",
       {{"method", "POST"}, {"path", kPresign}, {"status", 409}, {"code", "save_conflict"}, {"message", "moved"}},
       "save conflict", true},
      {"presign refused",
       {{"method", "POST"}, {"path", kPresign}, {"status", 403}, {"code", "forbidden"}, {"message", "not yours"}},
       "presign save upload: HTTP 403 forbidden: not yours"},
      {"presign answer without s3_key",
       {{"method", "POST"}, {"path", kPresign}, {"body", {{"upload_url", "http://127.0.0.1:9/x" + secretURL}}}},
       "presign save upload: response lacks upload_url or s3_key"},
      {"presign answer of the wrong shape",
       {{"method", "POST"}, {"path", kPresign}, {"body", Json::array({"upload_url", "s3_key"})}},
       "presign save upload: response lacks upload_url or s3_key"},
      {"presign answer with a number for a URL",
       {{"method", "POST"}, {"path", kPresign}, {"body", {{"upload_url", 7}, {"s3_key", "k"}}}},
       "presign save upload: response lacks upload_url or s3_key"},
      {"storage URL without a host",
       {{"method", "POST"}, {"path", kPresign}, {"body", {{"upload_url", "http:///objects/k" + secretURL},
                                                          {"s3_key", "k"}}}},
       "PUT to S3: PUT http:///objects/k: no Host in request URL"},
      {"storage URL that does not parse",
       {{"method", "POST"}, {"path", kPresign}, {"body", {{"upload_url", "http://127.0.0.1:port/objects/k" +
                                                                             secretURL},
                                                          {"s3_key", "k"}}}},
       "PUT to S3: parse \"http://127.0.0.1:port/objects/k\": invalid port \":port\" after host"},
      {"storage unreachable",
       {{"method", "POST"}, {"path", kPresign}, {"body", {{"upload_url", "http://127.0.0.1:1/objects/k" + secretURL},
                                                          {"s3_key", "k"}}}},
       "PUT to S3: PUT http://127.0.0.1:1/objects/k: *"},
      {"storage refuses the first PUT",
       {{"method", "PUT"}, {"path", "/saves/*"}, {"status", 403}, {"text", "signature does not match"}},
       "PUT to S3 failed: HTTP 403 signature does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ctl().clearFaults());
    fault(c.fault);
    reset();
    auto r = uploadSave(kApp, token_, "", false, std::nullopt, archive_, sha_);
    ASSERT_TRUE(r.err);
    expectMessage(r.err.message(), c.wantErr);
    EXPECT_EQ(is(r.err, errSaveConflict), c.conflict);
    expectNoSecret(r.err.message());
    EXPECT_FALSE(r.uploaded);
    EXPECT_EQ(registers(), 0u);
    // None of these failures leads to a second presign: new rounds are for refusals at register,
    // not for a refused presign or a failed PUT.
    EXPECT_EQ(presigns(), 1u);
    EXPECT_FALSE(cloud().exists);
  }
}

TEST_F(TransferTest, DownloadThroughTheStorageRedirect) {
  const std::string bytes = "the cloud save's bytes";
  ASSERT_TRUE(ctl().setCloudSave("alice", kApp, bytes));
  auto got = downloadSaveBlob(kApp, token_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, bytes);
  // Hides the function api() for the rest of this test.
  auto api = sent("GET", kDownload);
  ASSERT_EQ(api.size(), 1u);
  // The log shows the platform's own answer, a redirect. The caller got the bytes all the same, so
  // downloadSaveBlob follows it to storage.
  EXPECT_EQ(api[0]["status"], 302);
  EXPECT_EQ(api[0]["headers"]["Kiv-Save-Protocol"], "2");
  // The log masks the value, so this shows only that the header was sent. That it is "Bearer" and
  // the token is checked in transfer_http_test.
  EXPECT_EQ(api[0]["headers"]["Authorization"], "(redacted)");
  EXPECT_FALSE(api[0]["headers"].contains("User-Agent"));
  EXPECT_FALSE(api[0]["headers"].contains("Content-Type"));

  saveMetadata meta{.Exists = true, .SHA256 = sha256Bytes(bytes)};
  auto verified = fetchVerifiedBlob(kApp, token_, meta);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, bytes);

  // A damaged save: the bytes are not what the metadata says.
  const std::string recorded = std::string(64, 'e');
  // The fourth argument records a hash that is not that of the bytes. The download itself
  // succeeds, and only the comparison in fetchVerifiedBlob can notice.
  ASSERT_TRUE(ctl().setCloudSave("alice", kApp, bytes, recorded));
  meta.SHA256 = recorded;
  auto damaged = fetchVerifiedBlob(kApp, token_, meta);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "downloaded save sha256 mismatch: got " + sha256Bytes(bytes).substr(0, 12) +
                                           ", want eeeeeeeeeeee");
  // Metadata without a hash doesn't switch the check off: the download is refused, and the message
  // says (none) in place of the 12 digits.
  meta.SHA256 = "";
  EXPECT_EQ(fetchVerifiedBlob(kApp, token_, meta).error().message(),
            "downloaded save sha256 mismatch: got " + sha256Bytes(bytes).substr(0, 12) + ", want (none)");
}

TEST_F(TransferTest, DownloadRefusals) {
  ASSERT_TRUE(ctl().setCloudSave("alice", kApp, "bytes"));
  struct Case {
    const char* name;
    // The loop adds the method and path. In the long refusal, 10000 characters are cut to the
    // first 4096, so a large error page can't fill the message.
    Json fault;
    std::string wantErr;  // a prefix when it ends in "*"
  } cases[] = {
      {"client too old", {{"status", 426}, {"code", "upgrade_required"}, {"message", "update"}},
       "cloud saves need a newer kiv: update the kiv CLI"},
      {"refused", {{"status", 403}, {"text", "no"}}, "download save: HTTP 403 no"},
      {"a long refusal is cut", {{"status", 500}, {"text", std::string(10000, 'x')}},
       "download save: HTTP 500 " + std::string(4096, 'x')},
      {"a Location that does not parse",
       {{"status", 302}, {"headers", {{"Location", "http://[::1/objects/k?sig=secret"}}}, {"text", ""}},
       "GET " + server_->baseURL() + kDownload + ": failed to parse Location header *"},
      {"a redirect to nowhere",
       {{"status", 302}, {"headers", {{"Location", "http:///objects/k?sig=secret"}}}, {"text", ""}},
       "GET " + server_->baseURL() + kDownload + ": no Host in request URL"},
      {"the body breaks off", {{"drop", true}}, "download save: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ctl().clearFaults());
    Json f = c.fault;
    f["method"] = "GET";
    f["path"] = kDownload;
    fault(f);
    auto r = downloadSaveBlob(kApp, token_);
    ASSERT_FALSE(r);
    expectMessage(r.error().message(), c.wantErr);
    // Two of the Location headers carry a signature, and errors about a redirect must not repeat
    // it.
    expectNoSecret(r.error().message());
  }
  ASSERT_TRUE(ctl().clearFaults());
  // A bare 426 with neither code nor message: the status alone must yield the kind of error that
  // isClientUpdate recognises. The table above checks only the text.
  fault({{"method", "GET"}, {"path", kDownload}, {"status", 426}});
  EXPECT_TRUE(isClientUpdate(downloadSaveBlob(kApp, token_).error()));
}

// A declared length over the limit is refused before the body is read (the
// limit while reading, without a declared length, is transfer_http_test's).
TEST_F(TransferTest, DownloadLimitByDeclaredLength) {
  // The server must accept one byte more than the client will download, 68157441 against 68157440;
  // otherwise the archive could not be stored for the test.
  ASSERT_TRUE(ctl().settings({{"max_save_bytes", maxDownloadBytes + 1}}));
  std::string big(size_t(maxDownloadBytes + 1), 'z');
  // The size limit belongs to the download: uploadSave sends the same archive without objection.
  auto up = uploadSave(kApp, token_, "", false, std::nullopt, big, sha256Bytes(big));
  ASSERT_FALSE(up.err) << up.err.message();
  auto declared = downloadSaveBlob(kApp, token_);
  ASSERT_FALSE(declared);
  // The message names the actual size because it was declared up front. The refusal while reading
  // knows only that the limit was passed and gives no size.
  EXPECT_EQ(declared.error().message(), "download save: 68157441 bytes is over the 68157440-byte limit");
}

}  // namespace
}  // namespace kiv
