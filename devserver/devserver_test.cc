// The server rules kiv relies on, against a real kiv-devserver process.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/resource.h>

#include <filesystem>
#include <future>

#include "base/sha256.h"
#include "base/time.h"
#include "devserver/server.h"
#include "internal/vuduz/io.h"
#include "internal/vuduz/patch.h"
#include "internal/vuduz/signature.h"
#include "tests/support/devserver_fixture.h"

namespace kiv::devserver {
namespace {

using kiv::testing::demoSeed;

// One answer in plain fields, so a test can check several aspects of it without touching httplib.
// A default Reply, with status 0, means no HTTP answer arrived at all; the tests that make the
// server drop a connection check for exactly that.
struct Reply {
  int status = 0;
  // Stays null when the body is not JSON. The storage test uses this to tell a plain text refusal
  // from the API's error envelope.
  Json json;
  std::string text;
  // The Location header, or empty if the answer has none. httplib does not follow redirects unless
  // told to, so a 302 reaches the test as it was sent.
  std::string location;
};

// A bare HTTP client for one base URL, speaking as kiv does.
class Client {
 public:
  // The read timeout has to stay well above the 3 seconds for which one test holds an answer back,
  // or that answer would look like a broken connection.
  explicit Client(const std::string& base) : cli_(base) { cli_.set_read_timeout(30, 0); }

  // Sent as a bearer token with each request while it is not empty. A Client left without one is
  // the anonymous caller in the access tests.
  std::string token;
  // Whether to send the header the server demands on saves paths. Requests to presigned storage
  // URLs turn it off, as does the test that expects 426.
  bool saveProtocol = true;

  // Sends a null body as no bytes at all, not as the text null. A test that wants an empty JSON
  // object must pass Json::object(), which goes out as {}.
  Reply call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return send(method, path, body.is_null() ? "" : encodeCompact(body), "application/json");
  }

  // The common path of all requests. It takes the body as raw text, so tests can also send broken
  // JSON or binary data. A method other than GET, PUT or PATCH goes out as POST, and a GET drops
  // the body and its type.
  Reply send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& type, httplib::Headers extra = {}) {
    httplib::Headers h = std::move(extra);
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    if (saveProtocol) h.emplace("Kiv-Save-Protocol", "2");
    httplib::Result r = method == "GET"     ? cli_.Get(path.c_str(), h)
                        : method == "PUT"   ? cli_.Put(path.c_str(), h, body, type.c_str())
                        : method == "PATCH" ? cli_.Patch(path.c_str(), h, body, type.c_str())
                                            : cli_.Post(path.c_str(), h, body, type.c_str());
    Reply out;
    // No answer came, because the connection failed, broke off or timed out. The Reply goes back
    // untouched, with status 0.
    if (!r) return out;
    out.status = r->status;
    out.text = r->body;
    out.location = r->get_header_value("Location");
    if (auto j = parseJson(r->body)) out.json = *j;
    return out;
  }

 private:
  httplib::Client cli_;
};

// Splits "http://host:port/path?query" into the client base and the rest.
std::pair<std::string, std::string> splitURL(const std::string& url) {
  // The search starts after the scheme's own slashes. With http and the host h:80, the "://" is at
  // 4, the search starts at 7 and the path's slash is found at 11, so the base is the first 11
  // characters. The URL must have a path: without one, or for an empty URL, substr gets npos and
  // throws std::out_of_range.
  size_t slash = url.find('/', url.find("://") + 3);
  return {url.substr(0, slash), url.substr(slash)};
}

// Gives an empty string when the JSON object has no error in it, so a success can be compared with
// "". The answer must be a JSON object: nlohmann's value() throws on null, which is what an empty
// or plain text body leaves in json.
std::string errorCode(const Reply& r) { return r.json.value("/error/code"_json_pointer, ""); }

// googletest makes a new fixture for each test, so each one gets its own seeded server. Settings,
// injected faults and saves made in one test can't reach another, and a test may change them
// without putting them back.
class DevServerTest : public ::testing::Test {
 protected:
  // Starts the server before anything that needs its URL, then signs alice in. If the start fails,
  // the ASSERT ends SetUp and googletest skips the test body, so no test runs with a null srv_.
  void SetUp() override {
    auto srv = kiv::testing::DevServer::startSeeded(demoSeed());
    ASSERT_TRUE(srv) << srv.error().message();
    srv_ = std::move(*srv);
    api_ = std::make_unique<Client>(srv_->baseURL());
    api_->token = login("alice@example.com", "alice-password");
  }

  // Uses a client of its own, so no token of another client goes along. Each call is a separate
  // sign-in, even for the same person, which the logout test depends on. A refused login is
  // reported and gives an empty token, so the caller would carry on as anonymous.
  std::string login(const std::string& email, const std::string& password) {
    Client c(srv_->baseURL());
    auto r = c.call("POST", "/v1/auth/login", {{"email", email}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.text;
    return r.json.value("access_token", "");
  }

  // PUTs body to a presigned URL with the given content type.
  Reply put(const std::string& url, const std::string& body, const std::string& type) {
    // Storage has its own base URL, taken from the presigned one, so the API client can't be used
    // here. No bearer token is sent either: what allows the upload is the signature in the URL.
    auto [base, rest] = splitURL(url);
    Client storage(base);
    storage.saveProtocol = false;
    return storage.send("PUT", rest, body, type);
  }

  // The download side of put: it fetches a redirect's target with neither a token nor the protocol
  // header, so a success shows that the URL alone is enough.
  Reply get(const std::string& url) {
    auto [base, rest] = splitURL(url);
    Client storage(base);
    storage.saveProtocol = false;
    return storage.send("GET", rest, "", "");
  }

  // Presigns and uploads a save archive; returns the storage key.
  std::string uploadSave(const std::string& bytes, const std::string& base, bool force = false) {
    // The presign fixes the size, so the PUT must send exactly this many bytes. Registration is
    // left to registerSave, because tests want to vary the claim made about an upload that is
    // already stored.
    auto pre = api_->call("POST", "/v1/apps/demo-game/saves/upload-url",
                          {{"base_sha256", base}, {"force", force}, {"size_bytes", bytes.size()}});
    EXPECT_EQ(pre.status, 200) << pre.text;
    EXPECT_EQ(put(pre.json.value("upload_url", ""), bytes, "application/gzip").status, 200);
    return pre.json.value("s3_key", "");
  }

  Reply registerSave(const std::string& key, const std::string& bytes, const std::string& base,
                     bool force = false) {
    // The sha256 and size are worked out from the bytes given here, not from what was uploaded. A
    // test makes a false claim by passing different bytes with the same key.
    return api_->call("POST", "/v1/apps/demo-game/saves",
                      {{"base_sha256", base},
                       {"force", force},
                       {"s3_key", key},
                       {"sha256", hexDigest(sha256(bytes))},
                       {"size_bytes", bytes.size()}});
  }

  // Creates version semver and registers bytes as a build of it for os and
  // arch; returns the build id.
  std::string publishBuild(const std::string& semver, const std::string& bytes,
                           const std::string& arch) {
    // A 201 gives the id of a new version. If the semver exists already, the id is looked up in
    // the version list below, so calling this twice with one semver adds a second build to the
    // same version.
    auto v = api_->call("POST", "/v1/apps/demo-game/versions",
                        {{"channel", "stable"}, {"notes_html", ""}, {"semver", semver}});
    std::string vid = v.status == 201 ? v.json.value("id", "") : "";
    if (vid.empty()) {
      // The loop binds to the json member of a temporary Reply, which keeps the whole Reply alive
      // until the loop ends. A function returning a reference into the Reply would not do that in
      // C++20.
      for (auto& e : api_->call("GET", "/v1/apps/demo-game/edit/versions").json) {
        if (e["semver"] == semver) vid = e["id"];
      }
    }
    auto pre = api_->call("POST", "/v1/versions/" + vid + "/builds/upload-url",
                          {{"arch", arch}, {"content_type", "application/zip"}, {"filename", "g.zip"},
                           {"os", "windows"}, {"size_bytes", bytes.size()}, {"ui_kind", "gui"}});
    EXPECT_EQ(put(pre.json.value("upload_url", ""), bytes, "application/zip").status, 200);
    // The arch, os, file name, size and ui_kind repeat what the presign said, and s3_key ties the
    // build to the uploaded object. The sha256 is computed from the same bytes that were sent.
    auto b = api_->call("POST", "/v1/versions/" + vid + "/builds",
                        {{"arch", arch}, {"entrypoint", nullptr}, {"ext_target", nullptr},
                         {"filename", "g.zip"}, {"os", "windows"}, {"requires_auth", false},
                         {"s3_key", pre.json["s3_key"]}, {"sha256", hexDigest(sha256(bytes))},
                         {"size_bytes", bytes.size()}, {"ui_kind", "gui"}});
    EXPECT_EQ(b.status, 201) << b.text;
    return b.json.value("id", "");
  }

  // Presigns, uploads and registers an object on one of the delta routes.
  Reply registerDelta(const std::string& presignPath, Json presign, const std::string& bytes,
                      const std::string& registerPath, Json reg) {
    // Both JSON arguments are copies, so the caller's ids stay as they were. The type and size are
    // added here because the presign needs them, while s3_key can join the registration only once
    // the presign has issued it.
    presign["content_type"] = "application/octet-stream";
    presign["size_bytes"] = bytes.size();
    auto pre = api_->call("POST", presignPath, presign);
    EXPECT_EQ(pre.status, 200) << pre.text;
    EXPECT_EQ(put(pre.json.value("upload_url", ""), bytes, "application/octet-stream").status, 200);
    reg["s3_key"] = pre.json["s3_key"];
    return api_->call("POST", registerPath, reg);
  }

  // Builds a real signature in memory, so a test can register the right one for a build, or one
  // that belongs to another build and is well formed all the same.
  static std::string signatureOf(const std::string& bytes) {
    vuduz::BytesReader in(vuduz::Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    vuduz::VectorWriter out;
    EXPECT_TRUE(vuduz::WriteSignature(out, in, 0));
    return std::string(out.out.begin(), out.out.end());
  }

  // A patch that claims to lead from source to target (no operations).
  static std::string patchBetween(const std::string& source, const std::string& target) {
    // Only the header carries information: the two hashes. The case that registers such a patch
    // between two different builds expects 201, so registration must go by the header and not by
    // applying the patch.
    vuduz::VectorWriter out;
    vuduz::PatchWriter w(out);
    EXPECT_TRUE(w.WriteHeader({sha256(source), sha256(target)}).ok());
    EXPECT_TRUE(w.Finish().ok());
    return std::string(out.out.begin(), out.out.end());
  }

  // Declared before api_ so that it is destroyed after it: members go in reverse order, and the
  // client is gone before its server.
  std::unique_ptr<kiv::testing::DevServer> srv_;
  std::unique_ptr<Client> api_;
};

// base_sha256 names the save that the caller believes is current, and is empty when there is none.
// The test walks through a first save, a stale base at each of the two steps, and a forced
// overwrite.
TEST_F(DevServerTest, SaveRegisterFollowsTheBaseRule) {
  std::string first = "first archive", second = "second archive";
  std::string firstSHA = hexDigest(sha256(first));

  auto key = uploadSave(first, "");
  ASSERT_EQ(registerSave(key, first, "").status, 200);
  auto meta = api_->call("GET", "/v1/apps/demo-game/saves/metadata");
  EXPECT_EQ(meta.json["exists"], true);
  EXPECT_EQ(meta.json["sha256"], firstSHA);
  EXPECT_EQ(meta.json["size_bytes"], first.size());
  EXPECT_EQ(meta.json["save_paths"]["windows"][0], "{APPDATA}/DemoGame/**");
  auto updated = parseRFC3339(meta.json.value("updated_at", ""));
  EXPECT_TRUE(updated) << meta.text;

  // A presign or register whose base is not the current save conflicts,
  // unless forced.
  auto stale = api_->call("POST", "/v1/apps/demo-game/saves/upload-url",
                          {{"base_sha256", ""}, {"force", false}, {"size_bytes", 5}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(errorCode(stale), "save_conflict");
  // The presign names the right base and passes; only the registration below names a wrong one. So
  // the conflict shows that the base is checked again at registration and not just when the URL is
  // issued.
  auto key2 = uploadSave(second, firstSHA);
  auto conflict = registerSave(key2, second, hexDigest(sha256("something else")));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(errorCode(conflict), "save_conflict");
  // The refused object can still be registered by force later.
  EXPECT_EQ(registerSave(key2, second, "", true).status, 200);
  meta = api_->call("GET", "/v1/apps/demo-game/saves/metadata");
  EXPECT_EQ(meta.json["sha256"], hexDigest(sha256(second)));

  // Cloud saves belong to the account: bob sees none.
  Client bob(srv_->baseURL());
  bob.token = login("bob@example.com", "bob-password");
  auto none = bob.call("GET", "/v1/apps/demo-game/saves/metadata");
  // Comparing the whole object shows that an account without a save still gets each field, with
  // empty or zero values. The save paths match alice's because they belong to the app.
  EXPECT_EQ(none.json, (Json{{"exists", false}, {"sha256", ""}, {"size_bytes", 0},
                             {"updated_at", ""}, {"save_paths", meta.json["save_paths"]}}))
      << none.text;
  // The request is forced, so the base rule can't be what refuses it. What is left is the key,
  // which was issued to alice, and hence the 400 where a base conflict would give 409.
  auto theft = bob.call("POST", "/v1/apps/demo-game/saves",
                        {{"base_sha256", ""}, {"force", true}, {"s3_key", key2},
                         {"sha256", hexDigest(sha256(second))}, {"size_bytes", second.size()}});
  EXPECT_EQ(theft.status, 400);
  EXPECT_EQ(errorCode(theft), "bad_request");
}

TEST_F(DevServerTest, SaveRegisterRefusesUploadsThatAreNotAsClaimed) {
  std::string bytes = "archive bytes";
  auto pre = api_->call("POST", "/v1/apps/demo-game/saves/upload-url",
                        {{"base_sha256", ""}, {"force", false}, {"size_bytes", bytes.size()}});
  ASSERT_EQ(pre.status, 200);
  std::string key = pre.json["s3_key"];

  // Before the PUT nothing is stored under the key.
  auto missing = registerSave(key, bytes, "");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(errorCode(missing), "upload_missing");
  auto unknown = registerSave("saves/not-issued", bytes, "");
  // A key that was never issued gives the same code as an issued one with no upload behind it.
  EXPECT_EQ(errorCode(unknown), "upload_missing");

  ASSERT_EQ(put(pre.json["upload_url"], bytes, "application/gzip").status, 200);
  // Both texts are 13 bytes long, so the size still agrees and the refusal has to come from the
  // sha256.
  auto changed = registerSave(key, "archive bytez", "");
  EXPECT_EQ(changed.status, 400);
  EXPECT_EQ(errorCode(changed), "upload_changed");

  // The bodies are written as raw text because call() can only encode valid JSON. From the third
  // case on, the key is one with a stored upload and the size is its true 13, so the fault named
  // in why is the one under test.
  struct Case {
    std::string body;
    std::string why;
  } malformed[] = {
      {"{\"s3_key\": ", "malformed JSON"},
      {"[1,2]", "not an object"},
      {R"({"s3_key":")" + key + R"(","sha256":"abc","size_bytes":13})", "short sha256"},
      {R"({"s3_key":")" + key + R"(","size_bytes":13})", "no sha256"},
      {R"({"s3_key":")" + key + R"(","sha256":")" + hexDigest(sha256(bytes)) +
           R"(","size_bytes":"13"})",
       "size as text"},
  };
  for (auto& m : malformed) {
    auto r = api_->send("POST", "/v1/apps/demo-game/saves", m.body, "application/json");
    EXPECT_EQ(r.status, 400) << m.why;
    EXPECT_EQ(errorCode(r), "bad_request") << m.why;
  }

  // A key past its lifetime is expired even though the object is there.
  ASSERT_TRUE(srv_->control().settings({{"upload_lifetime_seconds", 0}}));
  // The bytes match the stored object this time, so the lifetime is the one thing left to refuse.
  // The setting was changed after the key was issued, so it has to count for keys already handed
  // out.
  auto expired = registerSave(key, bytes, "");
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(errorCode(expired), "upload_expired");
}

TEST_F(DevServerTest, StorageTakesOnlyTheSignedUpload) {
  std::string bytes = "0123456789";
  auto pre = api_->call("POST", "/v1/apps/demo-game/saves/upload-url",
                        {{"base_sha256", ""}, {"force", false}, {"size_bytes", bytes.size()}});
  ASSERT_EQ(pre.status, 200);
  std::string url = pre.json["upload_url"];
  // Edits a copy of the URL at the first place where from occurs. The text must be there:
  // otherwise find gives npos and replace throws std::out_of_range.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string u = url;
    u.replace(u.find(from), from.size(), to);
    return u;
  };
  // Each case departs from the signed upload in one respect. Where the URL's length is changed
  // from 10 to 11, the body has 11 bytes to match, so the size check would pass and the signature
  // itself must catch the change.
  struct Case {
    std::string what, url, body, type;
  } refused[] = {
      {"wrong content type", url, bytes, "application/octet-stream"},
      {"shorter body", url, "012345678", "application/gzip"},
      {"longer body", url, "0123456789a", "application/gzip"},
      {"length changed in the URL", replace("length=10", "length=11"), "0123456789a",
       "application/gzip"},
      {"other key", replace("/saves/", "/saves/x"), bytes, "application/gzip"},
      {"no signature", url.substr(0, url.find('?')), bytes, "application/gzip"},
  };
  for (auto& c : refused) {
    auto r = put(c.url, c.body, c.type);
    EXPECT_EQ(r.status, 403) << c.what << ": " << r.text;
    EXPECT_FALSE(r.text.empty()) << c.what;
    EXPECT_TRUE(r.json.is_null()) << c.what << ": the refusal is text, not JSON";
  }
  // None of them stored anything.
  EXPECT_EQ(errorCode(registerSave(pre.json["s3_key"], bytes, "")), "upload_missing");

  // Until registration the URL may be used again; after it the object is
  // final, so the cloud save can't change under its recorded sha256.
  ASSERT_EQ(put(url, "9876543210", "application/gzip").status, 200);
  ASSERT_EQ(put(url, bytes, "application/gzip").status, 200);
  ASSERT_EQ(registerSave(pre.json["s3_key"], bytes, "").status, 200);
  // The same URL, type and length were accepted just before, so the registration in between is
  // what makes this a 403. The download that follows checks that the content did not change
  // either.
  auto again = put(url, "9876543210", "application/gzip");
  EXPECT_EQ(again.status, 403) << again.text;
  auto saved = api_->call("GET", "/v1/apps/demo-game/saves/download");
  EXPECT_EQ(get(saved.location).text, bytes);
  // The signatures of the URLs show neither in the log nor in the request
  // list.
  std::string sig = url.substr(url.find("sig=") + 4);
  // sig is everything after "sig=" up to the end of the URL. Searching for that value, not for the
  // parameter's name, also finds a signature logged in some other form of line.
  EXPECT_EQ(srv_->logText().find(sig), std::string::npos);
  auto listed = srv_->control().requests();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump().find(sig), std::string::npos);

  ASSERT_TRUE(srv_->control().settings({{"presign_ttl_seconds", 0}}));
  auto late = api_->call("POST", "/v1/apps/demo-game/saves/upload-url",
                         {{"base_sha256", hexDigest(sha256(bytes))}, {"force", false},
                          {"size_bytes", bytes.size()}});
  ASSERT_EQ(late.status, 200) << late.text;
  // The expiry in the URL is a whole number of seconds. With a lifetime of 0, a PUT within the
  // same second could still count as in time, so the wait goes a little past one second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto r = put(late.json["upload_url"], bytes, "application/gzip");
  EXPECT_EQ(r.status, 403);
  // Other refusals are 403 as well, so the text has to show that this one is about expiry.
  EXPECT_NE(r.text.find("expired"), std::string::npos) << r.text;
}

TEST_F(DevServerTest, DownloadsRedirectToStorage) {
  std::string bytes(100000, 'x');
  auto key = uploadSave(bytes, "");
  ASSERT_EQ(registerSave(key, bytes, "").status, 200);
  auto r = api_->call("GET", "/v1/apps/demo-game/saves/download");
  ASSERT_EQ(r.status, 302);
  // The API answers with a redirect into storage and leaves the bytes to the storage listener,
  // which has a URL of its own.
  ASSERT_TRUE(r.location.starts_with(srv_->storageURL() + "/")) << r.location;
  auto blob = get(r.location);
  EXPECT_EQ(blob.status, 200);
  EXPECT_EQ(blob.text, bytes);
  // The storage URL is only good for that object and that method.
  EXPECT_EQ(get(r.location + "x").status, 403);

  // Publishing: version, build, signature; signature download redirects.
  auto v = api_->call("POST", "/v1/apps/demo-game/versions",
                      {{"channel", "stable"}, {"notes_html", ""}, {"semver", "1.0.0"}});
  ASSERT_EQ(v.status, 201) << v.text;
  std::string vid = v.json["id"];
  std::string game = "game build";
  auto pre = api_->call("POST", "/v1/versions/" + vid + "/builds/upload-url",
                        {{"arch", "x86_64"}, {"content_type", "application/zip"},
                         {"filename", "game.zip"}, {"os", "windows"},
                         {"size_bytes", game.size()}, {"ui_kind", "gui"}});
  ASSERT_EQ(pre.status, 200) << pre.text;
  ASSERT_EQ(put(pre.json["upload_url"], game, "application/zip").status, 200);
  // The size is that of the full 10-byte build while the sha256 is that of a text one letter
  // shorter, so the hash alone is wrong. The refusal must leave the upload usable: the corrected
  // request below names the same s3_key.
  Json build = {{"arch", "x86_64"}, {"entrypoint", nullptr}, {"ext_target", nullptr},
                {"filename", "game.zip"}, {"os", "windows"}, {"requires_auth", false},
                {"s3_key", pre.json["s3_key"]}, {"sha256", hexDigest(sha256("game buil"))},
                {"size_bytes", game.size()}, {"ui_kind", "gui"}};
  auto bad = api_->call("POST", "/v1/versions/" + vid + "/builds", build);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorCode(bad), "upload_changed");
  build["sha256"] = hexDigest(sha256(game));
  auto b = api_->call("POST", "/v1/versions/" + vid + "/builds", build);
  ASSERT_EQ(b.status, 201) << b.text;
  std::string bid = b.json["id"];
  // One uploaded object is one build.
  auto twice = api_->call("POST", "/v1/versions/" + vid + "/builds", build);
  EXPECT_EQ(twice.status, 409) << twice.text;
  EXPECT_EQ(errorCode(twice), "build_exists");
  // The refusal names the build that already holds the object, so a client repeating a request
  // whose answer it lost can find its build.
  EXPECT_EQ(twice.json["error"]["details"]["build_id"], bid);

  // A new Client has no token, so this shows that a build registered with requires_auth false can
  // be downloaded by anyone.
  auto dl = Client(srv_->baseURL()).call("GET", "/v1/builds/" + bid + "/download");
  ASSERT_EQ(dl.status, 302);
  EXPECT_EQ(get(dl.location).text, game);

  std::string sig = signatureOf(game);
  auto spre = api_->call("POST", "/v1/builds/" + bid + "/signature/upload-url",
                         {{"content_type", "application/octet-stream"}, {"size_bytes", sig.size()}});
  ASSERT_EQ(spre.status, 200) << spre.text;
  // Issuing an upload URL does not create a signature. The download stays 404 until the object has
  // been uploaded and then registered.
  EXPECT_EQ(api_->call("GET", "/v1/builds/" + bid + "/signature/download").status, 404);
  ASSERT_EQ(put(spre.json["upload_url"], sig, "application/octet-stream").status, 200);
  ASSERT_EQ(api_->call("POST", "/v1/builds/" + bid + "/signature", {{"s3_key", spre.json["s3_key"]}})
                .status,
            200);
  auto sdl = api_->call("GET", "/v1/builds/" + bid + "/signature/download");
  ASSERT_EQ(sdl.status, 302);
  EXPECT_EQ(get(sdl.location).text, sig);

  // A patch between two builds; its download link is the one kiv prints.
  std::string patch = patchBetween(game, game);
  // The one build serves as both ends, which is enough to follow the route from presign to
  // download. patchBetween got the same bytes twice, so both hashes in its header agree with that
  // build.
  Json ids = {{"from_build_id", bid}, {"to_build_id", bid}};
  Json ppre = ids;
  ppre["content_type"] = "application/octet-stream";
  ppre["size_bytes"] = patch.size();
  auto pp = api_->call("POST", "/v1/patches/upload-url", ppre);
  ASSERT_EQ(pp.status, 200) << pp.text;
  ASSERT_EQ(put(pp.json["upload_url"], patch, "application/octet-stream").status, 200);
  Json preg = ids;
  preg["s3_key"] = pp.json["s3_key"];
  // One byte more than was uploaded. The mismatch is refused, and the same key is then registered
  // with the true size, so a wrong claim does not use up the object.
  preg["size_bytes"] = patch.size() + 1;
  EXPECT_EQ(errorCode(api_->call("POST", "/v1/patches", preg)), "upload_changed");
  preg["size_bytes"] = patch.size();
  auto reg = api_->call("POST", "/v1/patches", preg);
  ASSERT_EQ(reg.status, 201) << reg.text;
  EXPECT_FALSE(reg.json.value("id", "").empty());
  // The download is addressed by the pair of build ids, not by the id that registration returned,
  // and needs no token.
  auto pdl = Client(srv_->baseURL()).call("GET", "/v1/patches/" + bid + "/" + bid + "/download");
  ASSERT_EQ(pdl.status, 302);
  EXPECT_EQ(get(pdl.location).text, patch);
}

TEST_F(DevServerTest, SignaturesAndPatchesMustDescribeTheirBuilds) {
  std::string one = "the first build", two = "the second build";
  std::string a = publishBuild("1.0.0", one, "x86_64");
  std::string b = publishBuild("2.0.0", two, "x86_64");
  std::string shaOne = hexDigest(sha256(one)), shaTwo = hexDigest(sha256(two));
  // One row per object put through registerDelta. The wrong patches have one wrong end each: two
  // to two has the right target but the wrong source, and one to one the reverse, so each hash is
  // shown to be checked by itself.
  struct Case {
    const char* what;
    std::string presignPath, registerPath, bytes;
    Json ids;
    int status;
    std::string code;
    std::vector<std::string> named;  // hashes the message names
  } cases[] = {
      {"signature of another file", "/v1/builds/" + a + "/signature/upload-url",
       "/v1/builds/" + a + "/signature", signatureOf(two), Json::object(), 400, "hash_mismatch",
       {shaTwo, shaOne}},
      {"not a signature", "/v1/builds/" + a + "/signature/upload-url",
       "/v1/builds/" + a + "/signature", "not a signature", Json::object(), 400, "bad_request", {}},
      {"patch from the wrong source", "/v1/patches/upload-url", "/v1/patches",
       patchBetween(two, two), {{"from_build_id", a}, {"to_build_id", b}}, 400, "hash_mismatch",
       {shaTwo, shaOne}},
      {"patch to the wrong target", "/v1/patches/upload-url", "/v1/patches",
       patchBetween(one, one), {{"from_build_id", a}, {"to_build_id", b}}, 400, "hash_mismatch",
       {shaOne, shaTwo}},
      {"not a patch", "/v1/patches/upload-url", "/v1/patches", "not a patch",
       {{"from_build_id", a}, {"to_build_id", b}}, 400, "bad_request", {}},
      {"signature of the build", "/v1/builds/" + a + "/signature/upload-url",
       "/v1/builds/" + a + "/signature", signatureOf(one), Json::object(), 200, "", {}},
      {"patch between the builds", "/v1/patches/upload-url", "/v1/patches", patchBetween(one, two),
       {{"from_build_id", a}, {"to_build_id", b}}, 201, "", {}},
  };
  for (auto& c : cases) {
    Json reg = c.ids;
    // Registering a patch states its size, while registering a signature sends just the key. The
    // presence of from_build_id tells the two kinds apart.
    if (reg.contains("from_build_id")) reg["size_bytes"] = c.bytes.size();
    auto r = registerDelta(c.presignPath, c.ids, c.bytes, c.registerPath, reg);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.text;
    EXPECT_EQ(errorCode(r), c.code) << c.what;
    // Falls back to an empty text for the accepted rows, whose list of named hashes is empty too.
    // For a mismatch the message must contain both the hash found and the one expected.
    std::string message = r.json.value("/error/message"_json_pointer, "");
    for (auto& h : c.named) EXPECT_NE(message.find(h), std::string::npos) << c.what << ": " << message;
  }

  // A second build for the same version, OS and architecture is taken,
  // and noted in the log.
  std::string again = publishBuild("1.0.0", "a rebuild", "x86_64");
  EXPECT_FALSE(again.empty());
  std::string log = srv_->logText();
  EXPECT_NE(log.find("note: version 1.0.0 (stable) has another build for windows/x86_64: " + a +
                     ", now also " + again),
            std::string::npos)
      << log;
  // The version already has builds, but none for arm64. The note is written per OS and
  // architecture, so the log must not mention this pair.
  EXPECT_FALSE(publishBuild("1.0.0", "another arch", "arm64").empty());
  EXPECT_EQ(srv_->logText().find("windows/arm64"), std::string::npos);
}

TEST_F(DevServerTest, SavesPathsNeedTheSaveProtocolHeader) {
  api_->saveProtocol = false;
  // The last row names an app that doesn't exist and a path that is no route. Getting 426 there
  // too means the header is checked before the app or the route is looked up.
  const char* paths[][2] = {
      {"GET", "/v1/apps/demo-game/saves/metadata"},
      {"POST", "/v1/apps/demo-game/saves/upload-url"},
      {"POST", "/v1/apps/demo-game/saves"},
      {"GET", "/v1/apps/demo-game/saves/download"},
      {"GET", "/v1/apps/no-such-app/saves/whatever"},
  };
  for (auto& [method, path] : paths) {
    // The POST rows send {} with none of the fields those routes need. They must still get 426,
    // not 400, so the header also comes before the body.
    auto r = api_->call(method, path, Json::object());
    EXPECT_EQ(r.status, 426) << method << " " << path;
    EXPECT_FALSE(errorCode(r).empty()) << path;
  }
  // Other paths don't care.
  EXPECT_EQ(api_->call("GET", "/v1/me").status, 200);
  EXPECT_EQ(api_->call("GET", "/v1/apps/demo-game/edit").status, 200);
  auto unknown = api_->call("GET", "/v1/nothing-here");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorCode(unknown), "not_found");
}

TEST_F(DevServerTest, SavePathEditsCheckRevisionAndDeclarations) {
  auto edit = api_->call("GET", "/v1/apps/demo-game/edit");
  ASSERT_EQ(edit.status, 200);
  // The revision is read from the server and not assumed, so the test does not depend on where the
  // seed starts counting.
  int64_t rev = edit.json["save_paths_rev"];
  Json paths = {{"windows", {"{APPDATA}/DemoGame/**"}}, {"linux", {"{HOME}/.demo/**"}}};
  auto ok = api_->call("PATCH", "/v1/apps/demo-game", {{"save_paths", paths}, {"save_paths_rev", rev}});
  ASSERT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(ok.json["save_paths_rev"], rev + 1);
  EXPECT_EQ(api_->call("GET", "/v1/apps/demo-game/edit").json["save_paths"], paths);

  // Sends the same edit again with the revision that the first one used up. The paths are valid,
  // so the conflict comes from the revision alone: the server is at rev + 1 and the request says
  // rev.
  auto stale = api_->call("PATCH", "/v1/apps/demo-game", {{"save_paths", paths}, {"save_paths_rev", rev}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(errorCode(stale), "save_paths_conflict");

  // The first path is fine and the second is not, so the answer must point to index 1, counted
  // from 0. The request carries the current revision, rev + 1, or it would be refused as a
  // conflict and the paths would go untested.
  Json bad = {{"windows", {"{APPDATA}/Game/**", "{APPDATA}//x"}}};
  auto invalid = api_->call("PATCH", "/v1/apps/demo-game", {{"save_paths", bad}, {"save_paths_rev", rev + 1}});
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(errorCode(invalid), "invalid_save_paths");
  EXPECT_EQ(invalid.json["error"]["details"],
            (Json{{"os", "windows"}, {"index", 1}, {"reason", "path contains an empty part (//)"}}));
  // Null is refused as an invalid declaration. It is not taken as a request to clear the paths.
  auto notObject = api_->call("PATCH", "/v1/apps/demo-game", {{"save_paths", nullptr}, {"save_paths_rev", rev + 1}});
  EXPECT_EQ(errorCode(notObject), "invalid_save_paths");
  // Refused edits changed nothing.
  EXPECT_EQ(api_->call("GET", "/v1/apps/demo-game/edit").json["save_paths_rev"], rev + 1);
}

// An API body over the limit is refused with the envelope, and the server
// stays in step for the next request.
TEST_F(DevServerTest, OversizedBodyIsRefused) {
  // The email is 5 << 20, or 5242880, characters long. The body is still valid JSON with both
  // login fields, so its size is the reason for the refusal.
  std::string big = R"({"email":")" + std::string(5 << 20, 'a') + R"(","password":"x"})";
  auto r = api_->send("POST", "/v1/auth/login", big, "application/json");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(errorCode(r), "payload_too_large");
  EXPECT_EQ(api_->call("GET", "/v1/me").status, 200);
}

TEST_F(DevServerTest, AccessRules) {
  Client anon(srv_->baseURL());
  Client bob(srv_->baseURL());
  bob.token = login("bob@example.com", "bob-password");
  Client team(srv_->baseURL());
  // The team's token from the seed. It is used directly as a bearer token, with no login before
  // it.
  team.token = "kiv_tt_studio_test_token";

  auto wrong = anon.call("POST", "/v1/auth/login", {{"email", "alice@example.com"}, {"password", "nope"}});
  EXPECT_EQ(wrong.status, 401);

  // Each row names a caller, a request and the status expected. Bob may read his own save state of
  // the game but not its edit pages, which gives 403, while an app that doesn't exist gives 404
  // even to alice.
  struct Case {
    Client* who;
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {&anon, "GET", "/v1/me", 401},
      {&anon, "GET", "/v1/apps/demo-game/saves/metadata", 401},
      {&bob, "GET", "/v1/apps/demo-game/saves/metadata", 200},
      {&bob, "GET", "/v1/apps/demo-game/edit", 403},
      {&bob, "GET", "/v1/apps/demo-game/edit/versions", 403},
      {&team, "GET", "/v1/apps/demo-game/edit/versions", 200},
      {&team, "GET", "/v1/me", 200},
      {api_.get(), "GET", "/v1/apps/no-such-app/edit", 404},
  };
  for (auto& c : cases) {
    auto r = c.who->call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.text;
    // A refusal must carry an error code in the envelope as well as the status. errorCode throws
    // if the body is no JSON object, so a plain text refusal fails here too.
    if (c.status >= 400) {
      EXPECT_FALSE(errorCode(r).empty()) << c.path;
    }
  }

  // Expired access tokens answer 401 with the envelope.
  ASSERT_TRUE(srv_->control().expireAccessTokens("alice"));
  auto expired = api_->call("GET", "/v1/me");
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.json["error"]["message"], "token expired");
  // Bob's token still works, so the expiry touched just the account that was named.
  EXPECT_EQ(bob.call("GET", "/v1/me").status, 200);
}

TEST_F(DevServerTest, LogoutEndsTheWholeSignIn) {
  Client c(srv_->baseURL());
  auto in = c.call("POST", "/v1/auth/login", {{"email", "bob@example.com"}, {"password", "bob-password"}});
  ASSERT_EQ(in.status, 200);
  // There is no refresh request: the access token lasts as long as the
  // sign-in.
  EXPECT_EQ(in.json["access_expires_at"], in.json["refresh_expires_at"]);
  c.token = in.json["access_token"];
  Client other(srv_->baseURL());
  // A second sign-in for the same user. It has to outlive the first one's logout, which shows that
  // a logout ends one sign-in and not the whole account.
  other.token = login("bob@example.com", "bob-password");
  ASSERT_EQ(c.call("GET", "/v1/me").status, 200);
  Client anon(srv_->baseURL());
  // The client has no bearer token, so the refresh token in the body is what identifies the
  // sign-in to end. The access token issued with it must stop working as well.
  EXPECT_EQ(anon.call("POST", "/v1/auth/logout", {{"refresh_token", in.json["refresh_token"]}}).status, 200);
  auto after = c.call("GET", "/v1/me");
  EXPECT_EQ(after.status, 401) << "the access token outlived its logout";
  EXPECT_EQ(other.call("GET", "/v1/me").status, 200) << "another sign-in ended too";
  // The bearer of a logout ends as well, even without a refresh token.
  EXPECT_EQ(other.call("POST", "/v1/auth/logout", Json::object()).status, 200);
  EXPECT_EQ(other.call("GET", "/v1/me").status, 401);

  // Still settable for tests.
  ASSERT_TRUE(srv_->control().settings({{"access_ttl_seconds", 60}}));
  // c still carries the access token of the sign-in that was ended, and sends it along here.
  // Logging in must work regardless of a dead bearer token.
  auto shortLived = c.call("POST", "/v1/auth/login", {{"email", "bob@example.com"}, {"password", "bob-password"}});
  auto at = parseRFC3339(shortLived.json.value("access_expires_at", ""));
  auto rt = parseRFC3339(shortLived.json.value("refresh_expires_at", ""));
  ASSERT_TRUE(at && rt) << shortLived.text;
  // The setting shortens the access token to 60 seconds and leaves the refresh token alone, so the
  // two times, equal by default, now differ.
  EXPECT_LT(at->unix, rt->unix);
}

TEST_F(DevServerTest, DeviceFlow) {
  Client anon(srv_->baseURL());
  ASSERT_TRUE(srv_->control().settings({{"device_interval", 1}, {"device_expires_in", 60}}));
  auto init = anon.call("POST", "/v1/auth/device/init", Json::object());
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.json["interval"], 1);
  EXPECT_EQ(init.json["verification_uri"], srv_->baseURL() + "/device");
  // The client polls with the device code. The user code is a separate value, the one a person
  // types in and the one denyDevice is given below.
  Json poll = {{"device_code", init.json["device_code"]}};

  // Not decided yet, which a poll sees as 401. The other outcomes checked here are 200 once
  // approved, 400 when denied, and 410 when the code was already used or has expired.
  EXPECT_EQ(anon.call("POST", "/v1/auth/device/token", poll).status, 401);
  ASSERT_TRUE(srv_->control().approveDevice("alice"));
  // Polls again without waiting out the interval of 1 second; an approval must be visible at once.
  auto ok = anon.call("POST", "/v1/auth/device/token", poll);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json["user"]["username"], "alice");
  EXPECT_EQ(anon.call("POST", "/v1/auth/device/token", poll).status, 410) << "used twice";

  auto denied = anon.call("POST", "/v1/auth/device/init", Json::object());
  ASSERT_TRUE(srv_->control().denyDevice(denied.json["user_code"]));
  EXPECT_EQ(anon.call("POST", "/v1/auth/device/token", {{"device_code", denied.json["device_code"]}}).status, 400);

  ASSERT_TRUE(srv_->control().settings({{"device_expires_in", 0}}));
  auto gone = anon.call("POST", "/v1/auth/device/init", Json::object());
  EXPECT_EQ(anon.call("POST", "/v1/auth/device/token", {{"device_code", gone.json["device_code"]}}).status, 410);

  // Logout revokes the refresh token; the page at the verification URI is
  // served.
  EXPECT_EQ(anon.call("POST", "/v1/auth/logout", {{"refresh_token", ok.json["refresh_token"]}}).status, 200);
  // No sign-in has this code, yet the page answers 200 and shows it, both in its notice and in the
  // form's input. The code is stripped to ABCDEFGH and, having 8 letters, gets its dash back after
  // the fourth, so the text to look for is the one that was sent.
  auto page = anon.send("GET", "/device?user_code=ABCD-EFGH", "", "");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.text.find("ABCD-EFGH"), std::string::npos);
}

TEST_F(DevServerTest, FaultsAndRequestLog) {
  auto& ctl = srv_->control();
  ASSERT_TRUE(ctl.injectFault({{"method", "GET"}, {"path", "/v1/me"}, {"count", 2}, {"status", 503},
                               {"code", "unavailable"}, {"message", "try later"}}));
  // Matches the fault's count of 2. The request after the loop must reach the real route again.
  for (int i = 0; i < 2; i++) {
    auto r = api_->call("GET", "/v1/me");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json["error"]["message"], "try later");
  }
  EXPECT_EQ(api_->call("GET", "/v1/me").status, 200) << "the fault is used up";

  // Answers of a made-up server: an old one, a proxy's page, a redirect.
  ASSERT_TRUE(ctl.injectFault({{"faults",
                                {{{"path", "/v1/apps/demo-game/edit"}, {"body", {{"save_paths", Json::object()}}}},
                                 {{"path", "/v1/me"}, {"status", 502}, {"text", "<html>bad gateway</html>"}},
                                 {{"path", "/v1/builds/*"}, {"status", 302},
                                  {"headers", {{"Location", "http://elsewhere.test/sig"}}}}}}}));
  // This fault gives a body but no status, and the answer is then a 200.
  auto old = api_->call("GET", "/v1/apps/demo-game/edit");
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.json, (Json{{"save_paths", Json::object()}}));
  auto proxy = api_->call("GET", "/v1/me");
  EXPECT_EQ(proxy.status, 502);
  EXPECT_EQ(proxy.text, "<html>bad gateway</html>");
  // The star in the fault's path matches the rest of the URL, slashes included: here
  // b1/signature/download. The redirect's target is checked as text and not visited.
  auto moved = api_->call("GET", "/v1/builds/b1/signature/download");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.location, "http://elsewhere.test/sig");

  ASSERT_TRUE(ctl.injectFault({{"path", "/v1/me"}, {"drop", true}}));
  // Without a count a fault serves one request. The 502 set for this path above was used up by the
  // earlier call, so this one meets the dropped connection.
  EXPECT_EQ(api_->call("GET", "/v1/me").status, 0) << "the connection broke off";

  // An "after" fault lets the request take effect.
  std::string bytes = "late answer";
  auto key = uploadSave(bytes, "");
  // Injected after the upload, so that it waits for the registration. The client sees a broken
  // connection, but the metadata read below must already show the new save, as when an answer is
  // lost on its way.
  ASSERT_TRUE(ctl.injectFault({{"path", "/v1/apps/demo-game/saves"}, {"drop", true}, {"after", true}}));
  EXPECT_EQ(registerSave(key, bytes, "").status, 0);
  EXPECT_EQ(api_->call("GET", "/v1/apps/demo-game/saves/metadata").json["sha256"],
            hexDigest(sha256(bytes)));

  // The login in SetUp and the calls above are in the list too. Clearing it makes the next request
  // entry 0 and the sole one.
  ASSERT_TRUE(ctl.resetRequests());
  api_->call("GET", "/v1/me");
  auto log = ctl.requests();
  ASSERT_TRUE(log);
  ASSERT_EQ((*log)["requests"].size(), 1u);
  auto& entry = (*log)["requests"][0];
  EXPECT_EQ(entry["method"], "GET");
  EXPECT_EQ(entry["path"], "/v1/me");
  EXPECT_EQ(entry["status"], 200);
  // The token's value is replaced, but the header stays listed, so a test can still see that a
  // request was signed in. The protocol header is kept as it was sent.
  EXPECT_EQ(entry["headers"]["Authorization"], "(redacted)");
  EXPECT_EQ(entry["headers"]["Kiv-Save-Protocol"], "2");
  EXPECT_EQ(srv_->logText().find(api_->token), std::string::npos) << "tokens are never logged";
}

TEST_F(DevServerTest, ControlSetsAndReadsCloudSaves) {
  auto& ctl = srv_->control();
  // The length is given because of the zero byte in the middle: 6 + 1 + 7 = 14 bytes. Without it
  // the string would end after "seeded", and the test would not show that binary content survives.
  std::string bytes("seeded\0archive", 14);
  std::string sha = hexDigest(sha256(bytes));
  auto set = ctl.setCloudSave("alice", "demo-game", bytes);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ((*set)["sha256"], sha);

  // kiv sees it as if a push had left it.
  auto meta = api_->call("GET", "/v1/apps/demo-game/saves/metadata");
  EXPECT_EQ(meta.json["exists"], true);
  EXPECT_EQ(meta.json["sha256"], sha);
  EXPECT_EQ(meta.json["size_bytes"], bytes.size());
  auto dl = api_->call("GET", "/v1/apps/demo-game/saves/download");
  ASSERT_EQ(dl.status, 302);
  EXPECT_EQ(get(dl.location).text, bytes);
  // Names the account by email where the call above used the user name; both must lead to the same
  // save.
  auto read = ctl.cloudSave("alice@example.com", "demo-game");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->exists);
  EXPECT_EQ(read->bytes, bytes);
  EXPECT_EQ(read->objectSHA256, sha);
  // The seeded save is the base of the next push.
  std::string next = "pushed on top";
  // The nested uploadSave runs first and yields the key. Both steps name the seeded save's hash as
  // their base, so neither needs force.
  ASSERT_EQ(registerSave(uploadSave(next, sha), next, sha).status, 200);
  read = ctl.cloudSave("alice", "demo-game");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, next);

  // A damaged save: recorded under a sha256 its bytes don't have.
  std::string other = hexDigest(sha256("other"));
  // The fourth argument is the hash to record in place of the real one. Afterwards sha256 is what
  // the server claims and objectSHA256 is what the stored bytes really hash to, so a test can set
  // up a save that fails kiv's check.
  ASSERT_TRUE(ctl.setCloudSave("alice", "demo-game", bytes, other));
  EXPECT_EQ(api_->call("GET", "/v1/apps/demo-game/saves/metadata").json["sha256"], other);
  read = ctl.cloudSave("alice", "demo-game");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sha256, other);
  EXPECT_EQ(read->objectSHA256, sha);

  // The JSON form with base64, for a team's account; and removal.
  auto team = ctl.call("POST", "/control/cloud-save",
                       {{"app", "demo-game"}, {"team", "studio"}, {"base64", "aGk="}});
  // The base64 text stands for the two bytes "hi", which is where the hash here and the size of 2
  // below come from.
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ((*team)["sha256"], hexDigest(sha256("hi")));
  Client tokenClient(srv_->baseURL());
  tokenClient.token = "kiv_tt_studio_test_token";
  EXPECT_EQ(tokenClient.call("GET", "/v1/apps/demo-game/saves/metadata").json["size_bytes"], 2);
  ASSERT_TRUE(ctl.deleteCloudSave("alice", "demo-game"));
  EXPECT_EQ(api_->call("GET", "/v1/apps/demo-game/saves/metadata").json["exists"], false);
  // After the removal, reading still succeeds and reports exists as false. A missing save is a
  // normal result, not an error.
  read = ctl.cloudSave("alice", "demo-game");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->exists);

  // Each body has one thing wrong with it, named in why. The control client turns the server's
  // refusal into a failed result, which is what the loop tests for.
  struct Case {
    Json body;
    const char* why;
  } refused[] = {
      {{{"app", "demo-game"}, {"username", "alice"}, {"base64", "a$=="}}, "not base64"},
      {{{"app", "demo-game"}, {"username", "alice"}}, "no bytes"},
      {{{"app", "demo-game"}, {"username", "alice"}, {"base64", ""}, {"sha256", "ABC"}}, "bad sha256"},
      {{{"app", "no-such-app"}, {"username", "alice"}, {"base64", ""}}, "unknown app"},
      {{{"app", "demo-game"}, {"username", "nobody"}, {"base64", ""}}, "unknown user"},
      {{{"app", "demo-game"}, {"base64", ""}}, "no account"},
  };
  for (auto& c : refused) EXPECT_FALSE(ctl.call("POST", "/control/cloud-save", c.body)) << c.why;
}

TEST_F(DevServerTest, DelayAfterHoldsTheAnswerOnceTheRequestTookEffect) {
  std::string bytes = "held answer";
  // The upload comes before the fault, so the delay falls on the registration alone.
  auto key = uploadSave(bytes, "");
  ASSERT_TRUE(srv_->control().injectFault(
      {{"method", "POST"}, {"path", "/v1/apps/demo-game/saves"}, {"delay_after_ms", 3000}}));
  // registerSave blocks until the answer arrives, so it gets a thread of its own. That thread is
  // using api_ until then, which is why the polling below goes through a second client with the
  // same token.
  auto held = std::async(std::launch::async, [&] { return registerSave(key, bytes, ""); });
  // The save is registered, and the request logged, while kiv still waits.
  Client other(srv_->baseURL());
  other.token = api_->token;
  bool took = false;
  // At most 200 rounds with 10 ms of sleep, so about 2 seconds. This must stay below the 3 second
  // delay, or the answer could be out before the check that it is still held.
  for (int i = 0; i < 200 && !took; i++) {
    took = other.call("GET", "/v1/apps/demo-game/saves/metadata").json["exists"] == true;
    if (!took) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(took);
  // A wait of 0 ms only asks for the state. Timeout means the answer is still pending;
  // std::launch::async matters here, since a deferred call would report a different state.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the answer went out before the delay";
  auto log = srv_->control().requests();
  ASSERT_TRUE(log);
  bool logged = false;
  for (auto& r : (*log)["requests"]) logged = logged || r["path"] == "/v1/apps/demo-game/saves";
  EXPECT_TRUE(logged);
  // Waits out the rest of the delay. The held answer must then arrive as an ordinary success.
  EXPECT_EQ(held.get().status, 200);
}

TEST_F(DevServerTest, SettingsAreBounded) {
  auto& ctl = srv_->control();
  // The save size cap is a setting, so that a save over kiv's download
  // limit (68157440 bytes) can be stored.
  Json big = {{"base_sha256", ""}, {"force", false}, {"size_bytes", 68157441}};
  // The size is 65 MiB plus one byte, and the default cap turns it away. The same request is
  // repeated after the cap is raised and must then pass. Only a URL is requested, so no such body
  // is sent.
  auto refused = api_->call("POST", "/v1/apps/demo-game/saves/upload-url", big);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorCode(refused), "bad_request");
  auto raised = ctl.settings({{"max_save_bytes", 68157441}});
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ((*raised)["max_save_bytes"], 68157441);
  EXPECT_EQ(api_->call("POST", "/v1/apps/demo-game/saves/upload-url", big).status, 200);

  // Values near 2^63 would overflow the expiry arithmetic: refused, and
  // the settings stay as they were.
  for (const char* key : {"access_ttl_seconds", "refresh_ttl_seconds", "device_expires_in",
                          "device_interval", "upload_lifetime_seconds", "presign_ttl_seconds",
                          "max_save_bytes"}) {
    // Seven keys with three values each, so 21 refusals. The value 1000 below the maximum shows
    // that there is a real upper bound, and not just a check for the largest integer.
    for (int64_t v : {INT64_MAX, INT64_MAX - 1000, int64_t(-1)}) {
      auto r = ctl.settings({{key, v}});
      EXPECT_FALSE(r) << key << "=" << v;
    }
  }
  // Zero is refused for the size cap, although other tests set some of the lifetimes to 0 to make
  // things expire at once.
  EXPECT_FALSE(ctl.settings({{"max_save_bytes", 0}}));
  auto now = ctl.call("GET", "/control/settings", nullptr);
  ASSERT_TRUE(now);
  // Shows that none of the refused values stuck. The lifetime is still 3600, and the cap is the
  // one raised successfully above.
  EXPECT_EQ((*now)["presign_ttl_seconds"], 3600);
  EXPECT_EQ((*now)["max_save_bytes"], 68157441);
  auto pre = api_->call("POST", "/v1/apps/demo-game/saves/upload-url",
                        {{"base_sha256", ""}, {"force", false}, {"size_bytes", 3}});
  ASSERT_EQ(pre.status, 200);
  std::string url = pre.json["upload_url"];
  // Skips the 8 characters of "expires=", and stoll stops at the first character that is no digit,
  // so whatever follows in the URL does no harm. An overflowed sum would show up as a negative
  // number.
  int64_t expires = std::stoll(url.substr(url.find("expires=") + 8));
  EXPECT_GT(expires, 0);
}

// The storage listener takes bodies as large as whole builds, so a request
// that no route reads as a stream must not be read into memory first.
TEST(DevServerStorage, BodiesOfOtherRequestsAreNotHeld) {
  // The process id keeps test processes that run at the same time out of each other's folders.
  // Anything left by an earlier run with the same id is removed first.
  std::string dir = (std::filesystem::temp_directory_path() / ("kiv-ds-big-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(dir);
  // The server runs inside the test process here, unlike in the fixture, because the memory
  // measured below is that of this process. Port 0 lets the system choose free ports, so the URL
  // has to be asked for afterwards.
  auto srv = DevServer::open({.apiPort = 0, .storagePort = 0, .dataDir = dir, .log = false});
  ASSERT_TRUE(srv) << srv.error().message();
  // run() stays in its loop until stop() is called, so it needs its own thread. At the end stop()
  // must come before join(), or join() would wait forever.
  std::thread t([&] { (*srv)->run(); });
  // On Linux ru_maxrss is the highest resident size so far, in KiB. It does not go down again, so
  // a body held for just a moment still shows.
  auto peakKiB = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  constexpr size_t kBody = size_t(256) << 20;
  std::string chunk(1 << 20, 'z');
  // Makes the 256 MiB body from a single 1 MiB chunk, sent again and again, so the client's side
  // adds almost nothing to the peak. The minimum keeps the last piece within the body: at offset
  // 255 MiB exactly 1 MiB is left.
  httplib::ContentProvider provider = [&](size_t offset, size_t, httplib::DataSink& sink) {
    return sink.write(chunk.data(), std::min(chunk.size(), kBody - offset));
  };
  httplib::Client storage((*srv)->storageURL());
  storage.set_read_timeout(60, 0);
  // Taken after the chunk is allocated and the server is up, so neither counts as growth.
  long before = peakKiB();
  // POST and PATCH are methods the storage does not offer, and the PUT has no signature. All three
  // get an ordinary answer although a huge body comes with the request.
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {{"POST", "/saves/x", 405}, {"PATCH", "/", 405}, {"PUT", "/", 403}};
  for (auto& c : cases) {
    httplib::Result r = std::string(c.method) == "POST"
                            ? storage.Post(c.path, kBody, provider, "application/octet-stream")
                        : std::string(c.method) == "PATCH"
                            ? storage.Patch(c.path, kBody, provider, "application/octet-stream")
                            : storage.Put(c.path, kBody, provider, "application/octet-stream");
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << ": " << r->body;
  }
  // 64 << 10 KiB is 64 MiB, a quarter of one body. That leaves room for buffers but not for a
  // body, and since the peak only rises, one check after the loop covers the three requests.
  EXPECT_LT(peakKiB() - before, 64 << 10) << "a body was held in memory";
  (*srv)->stop();
  t.join();
  std::filesystem::remove_all(dir);
}

// Everything survives a restart of the server on the same data folder.
TEST(DevServerData, SurvivesARestart) {
  std::string dir = (std::filesystem::temp_directory_path() / ("kiv-ds-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(dir);
  std::string seed = dir + "-seed.json";
  {
    // The stream is an unnamed temporary, so it is flushed and closed at the end of this
    // statement, before the server opens the seed file.
    std::ofstream(seed) << encodeCompact(demoSeed());
  }
  // Both rounds use the same options, seed file included. The second start must therefore keep the
  // data it finds and not put the seed's values back over it.
  Options opts{.apiPort = 0, .storagePort = 0, .dataDir = dir, .seedFile = seed, .log = false};
  // Lives outside the loop, because the second round uses the token issued in the first, without a
  // new login.
  std::string token;
  for (int round = 0; round < 2; round++) {
    auto srv = DevServer::open(opts);
    ASSERT_TRUE(srv) << srv.error().message();
    std::thread t([&] { (*srv)->run(); });
    // Port 0 may give a different port in each round, so the client is made anew from the URL of
    // the server now running.
    Client c((*srv)->apiURL());
    if (round == 0) {
      auto r = c.call("POST", "/v1/auth/login", {{"email", "alice@example.com"}, {"password", "alice-password"}});
      token = r.json.value("access_token", "");
      c.token = token;
      // Fetches the current revision, which the edit has to name. The edit itself leaves something
      // in the data folder that differs from the seed, for the second round to look for.
      auto edit = c.call("GET", "/v1/apps/demo-game/edit");
      EXPECT_EQ(c.call("PATCH", "/v1/apps/demo-game",
                       {{"save_paths", {{"linux", {"{HOME}/x"}}}}, {"save_paths_rev", edit.json["save_paths_rev"]}})
                    .status,
                200);
    } else {
      c.token = token;
      // Shows that the sign-in was kept: the old token is still accepted and still belongs to
      // alice.
      EXPECT_EQ(c.call("GET", "/v1/me").json["username"], "alice");
      EXPECT_EQ(c.call("GET", "/v1/apps/demo-game/edit").json["save_paths"],
                (Json{{"linux", {"{HOME}/x"}}}));
    }
    (*srv)->stop();
    // Waits for the server's thread to finish before the next round opens the same folder, or
    // before the folder is deleted.
    t.join();
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove(seed);
}

}  // namespace
}  // namespace kiv::devserver
