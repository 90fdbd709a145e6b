#include "publish/delta_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/config.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/sha256.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The OS's text for a missing file.
const char* const kNotFound = kWindows ? "the system cannot find the file specified" : "no such file or directory";

// What one command did. err tests false on success; out and errOut hold only the text printed
// during that one call.
struct Outcome {
  Error err;
  std::string out, errOut;
};

// Captures both streams around one call. They are collected whether or not the command failed,
// because GoogleTest allows one open capture per stream and a leftover one would abort the next
// run.
template <class Cmd>
Outcome run(Cmd cmd, std::vector<std::string> args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Outcome r;
  r.err = cmd(args);
  r.out = ::testing::internal::GetCapturedStdout();
  r.errOut = ::testing::internal::GetCapturedStderr();
  return r;
}

// Shared ground of the tests: a folder of its own for each, and helpers that take plain names and
// work inside it.
class DeltaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random name keeps tests that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / sprintf("kiv-delta-test-%08x", rd());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& data) const {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a command opens it. Existing content is replaced, and binary mode keeps Windows
    // from changing line ends in the data.
    std::ofstream(path(name), std::ios::binary) << data;
    return path(name);
  }
  // A file that cannot be opened reads as an empty string, so a missing output shows up as a
  // failed comparison.
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  // The C++ standard fixes the sequence mt19937 gives for a seed, so the same n and seed yield the
  // same bytes on every platform. Different seeds give data that shares no blocks in practice.
  static std::string randomData(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }
  // Names in the top folder only, subfolders included but not entered. They are sorted because
  // directory_iterator promises no order.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(DeltaCommands, SignVerifyPatchApplyRoundTrip) {
  std::string data = randomData(100000, 1);
  // SOURCE and TARGET have the same content under two names, which is why a single hash serves for
  // every message below.
  std::string a = write("a", data), game = write("game.bin", data);
  std::string hash = hexDigest(sha256(data));

  Outcome s = run(cmdSign, {game});
  ASSERT_FALSE(s.err) << s.err.message();
  // 100000 bytes in blocks of 4096 make 24 full blocks (98304 bytes) and one of 1696, so the
  // signature has 25 entries of 36 bytes plus 51 fixed bytes: 951.
  EXPECT_EQ(s.out, sprintf("signed %s → %s.dezivi\n  block_size=4096  sha256=%s  sig=%d bytes\n", game, game, hash,
                           51 + 36 * 25));
  EXPECT_EQ(read(game + ".dezivi").size(), 51u + 36 * 25);

  Outcome p = run(cmdPatch, {a, game});
  ASSERT_FALSE(p.err) << p.err.message();
  std::string patch = game + ".zazezadi";
  EXPECT_EQ(p.out, sprintf("patched %s → %s (%s, %d bytes)\n  source.sha256=%s\n  target.sha256=%s\n", a, game, patch,
                           read(patch).size(), hash, hash));

  // With the target gone, the file read back below can only come from apply, which derives the
  // same path by dropping the patch's ending.
  fs::remove(game);
  Outcome ap = run(cmdApply, {a, patch});
  ASSERT_FALSE(ap.err) << ap.err.message();
  EXPECT_EQ(ap.out, sprintf("applied %s + %s → %s\n  target.sha256=%s\n", a, patch, game, hash));
  EXPECT_EQ(read(game), data);

  Outcome v = run(cmdVerify, {game + ".dezivi", game});
  ASSERT_FALSE(v.err) << v.err.message();
  EXPECT_EQ(v.out, sprintf("ok %s\n  size=100000  sha256=%s\n", game, hash));
}

TEST_F(DeltaCommands, SignOptions) {
  std::string f = write("f", randomData(5000, 2));
  Outcome r = run(cmdSign, {"-o", path("x.dezivi"), "--block-size=1024", f});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.out.find("→ " + path("x.dezivi") + "\n  block_size=1024  "), std::string::npos);
  // 5000 bytes in blocks of 1024 make four full blocks and one of 904: 51 + 36 * 5 = 231 bytes.
  EXPECT_EQ(read(path("x.dezivi")).size(), 51u + 36 * 5);

  r = run(cmdSign, {"--block-size", "100", f});
  EXPECT_EQ(r.err.message(), "block size 100 below minimum 256");
  EXPECT_FALSE(fs::exists(f + ".dezivi"));

  // An upload alone writes no local file.
  r = run(cmdSign, {"--upload", "B1", f});
  EXPECT_TRUE(r.err);
  // The list still has no f.dezivi: given --upload without -o, cmdSign leaves its output path
  // empty and skips the local write.
  EXPECT_EQ(files(), (std::vector<std::string>{"f", "x.dezivi"}));
}

// Each command must print its usage on standard error, nothing on standard output, and hand the
// message back as the error. The row with --from-build alone also has two valid positional
// arguments, which shows that one build flag is enough to leave local mode. In the row after it
// the file "t" need not exist, since the positional argument is refused before anything is opened.
TEST_F(DeltaCommands, ArgumentErrors) {
  struct Case {
    std::string name;
    Error (*cmd)(const std::vector<std::string>&);
    std::vector<std::string> args;
    std::string err, usageStart;
  } cases[] = {
      {"sign none", cmdSign, {}, "expected exactly one FILE argument", "usage: kiv sign [flags] FILE\n  -block-size int\n"},
      {"sign help", cmdSign, {"-h"}, "flag: help requested", "usage: kiv sign [flags] FILE\n"},
      {"verify one", cmdVerify, {"x"}, "expected exactly SIG and FILE arguments", "usage: kiv verify SIG FILE\n"},
      {"patch one", cmdPatch, {"a"}, "local mode: expected SOURCE and TARGET arguments",
       "usage:\n  API:    kiv patch --from-build FROM --to-build TO --target-file PATH\n  local:  kiv patch [flags] "
       "SOURCE TARGET\n  -block-size int\n"},
      {"patch from-build only", cmdPatch, {"--from-build", "A", "a", "b"},
       "--from-build, --to-build, and --target-file are all required in API mode", "usage:\n"},
      {"patch API with args", cmdPatch, {"--from-build=A", "--to-build=B", "--target-file=t", "a"},
       "API mode takes no positional arguments", "usage:\n"},
      {"apply one", cmdApply, {"a"}, "expected SOURCE and PATCH arguments",
       "usage: kiv apply [flags] SOURCE PATCH\n  -o string\n    \toutput path (default: derived from PATCH name)\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.cmd, c.args);
    EXPECT_EQ(r.err.message(), c.err) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rows need
    // not spell out the whole flag listing.
    EXPECT_EQ(r.errOut.rfind(c.usageStart, 0), 0u) << c.name << ": " << r.errOut;
    EXPECT_TRUE(r.out.empty()) << c.name;
  }
  Outcome v = run(cmdVerify, {"a"});
  EXPECT_EQ(v.errOut, "usage: kiv verify SIG FILE\n");  // no flag listing
}

TEST_F(DeltaCommands, PatchFlagListing) {
  Outcome r = run(cmdPatch, {"-h"});
  EXPECT_EQ(r.errOut,
            "usage:\n"
            "  API:    kiv patch --from-build FROM --to-build TO --target-file PATH\n"
            "  local:  kiv patch [flags] SOURCE TARGET\n"
            "  -block-size int\n"
            "    \tblock size for in-process source signing (local mode; ignored when --sig set) (default 4096)\n"
            "  -from-build string\n"
            "    \tAPI mode: build id whose signature defines SOURCE\n"
            "  -json\n"
            "    \tprint the result as one JSON object on standard output (progress goes to standard error)\n"
            "  -o string\n"
            "    \toutput .zazezadi path (default: TARGET.zazezadi in local mode; uploaded in API mode)\n"
            "  -sig string\n"
            "    \tpre-computed .dezivi for SOURCE (local mode only)\n"
            "  -target-file string\n"
            "    \tAPI mode: local path to TO build's binary (used to compute the patch)\n"
            "  -to-build string\n"
            "    \tAPI mode: build id this patch transitions TO (registered with the patch row)\n");
}

TEST_F(DeltaCommands, PatchModesAndSig) {
  std::string a = write("a", randomData(20000, 3)), b = write("b", randomData(20000, 4));
  // target-file alone does not select the API mode.
  Outcome r = run(cmdPatch, {"--target-file", "t", a, b});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(fs::exists(b + ".zazezadi"));

  // A well-formed signature of some other file. It parses, so the mismatch is found only after
  // SOURCE has been hashed, but still before the output is created; that is why no "p" may exist.
  std::string other = write("other", "something else");
  ASSERT_FALSE(run(cmdSign, {other}).err);
  r = run(cmdPatch, {"--sig", other + ".dezivi", "-o", path("p"), a, b});
  EXPECT_EQ(r.err.message(), sprintf("sig does not describe SOURCE: sig.sha256=%x, source.sha256=%x",
                                     sha256("something else"), sha256(read(a))));
  EXPECT_FALSE(fs::exists(path("p")));

  // A signature made earlier gives the same patch as signing in process.
  ASSERT_FALSE(run(cmdSign, {a}).err);
  ASSERT_FALSE(run(cmdPatch, {"--sig", a + ".dezivi", "-o", path("p"), a, b}).err);
  // b.zazezadi still holds the patch of this test's first run, which signed SOURCE in process.
  // Both ways use the default block size of 4096, without which the patches could differ.
  EXPECT_EQ(read(path("p")), read(b + ".zazezadi"));

  r = run(cmdPatch, {a, path("missing")});
  // The message has two layers: "read target" from patchLocalMode and the open error of the
  // mapping below it.
  EXPECT_EQ(r.err.message(), sprintf("read target: open %s: %s", path("missing"), kNotFound));
  r = run(cmdPatch, {"-o", path("no/such/dir/p"), a, b});
  // Only the start is compared, because the rest is the text of whichever system call failed.
  EXPECT_EQ(r.err.message().rfind(sprintf("create %s: ", path("no/such/dir/p")), 0), 0u) << r.err.message();
  r = run(cmdPatch, {"--sig", a, a, b});
  // Here SOURCE itself is passed as the signature: it opens and reads well, so the parser is what
  // rejects it.
  EXPECT_EQ(r.err.message().rfind(sprintf("parse sig %s: not a dezivi file", a), 0), 0u) << r.err.message();
}

// An output may be written over the command's own inputs, which were read
// whole before it is created.
TEST_F(DeltaCommands, OutputOverItsOwnInput) {
  std::string src = randomData(200000, 13), tgt = randomData(200000, 14);
  // Copies 100000 bytes of src from offset 5000 to offset 1000 of tgt, whose length stays the
  // same. The patch then holds both copied ranges and new data, and the copies are not
  // block-aligned in the target: the source block at 8192 turns up at 4192. Without shared data,
  // apply would not depend on the bytes of SOURCE while replacing it.
  tgt.replace(1000, 100000, src, 5000, 100000);
  std::string a = write("a", src), b = write("b", tgt);
  ASSERT_FALSE(run(cmdPatch, {"-o", path("p"), a, b}).err);
  // The reference comes from a run whose output is neither input.
  std::string want = read(path("p"));
  for (const std::string& over : {a, b}) {
    // Both inputs are written anew in each round, since the round before replaced one of them with
    // the patch.
    write("a", src);
    write("b", tgt);
    Outcome r = run(cmdPatch, {"-o", over, a, b});
    ASSERT_FALSE(r.err) << over << ": " << r.err.message();
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing a large block of
    // binary data.
    EXPECT_TRUE(read(over) == want) << over;
  }
  // apply likewise, over SOURCE or PATCH.
  for (const std::string& over : {a, path("p")}) {
    // The first round leaves the rebuilt target in "a"; without this restore the second would use
    // it as SOURCE and fail the hash check.
    write("a", src);
    write("p", want);
    Outcome r = run(cmdApply, {"-o", over, a, path("p")});
    ASSERT_FALSE(r.err) << over << ": " << r.err.message();
    EXPECT_TRUE(read(over) == tgt) << over;
  }
}

TEST_F(DeltaCommands, VerifyMismatches) {
  std::string data = randomData(3000, 5);
  std::string f = write("f", data);
  ASSERT_FALSE(run(cmdSign, {f}).err);
  // One byte more changes the hash as well, but cmdVerify compares sizes first, so the size
  // message is the one expected.
  write("f", data + "x");
  Outcome r = run(cmdVerify, {f + ".dezivi", f});
  EXPECT_EQ(r.err.message(), "size mismatch: file=3001, sig=3000");
  std::string changed = data;
  // Flipping one bit keeps the size at 3000, so the run gets past the size check and fails on the
  // hash.
  changed[7] ^= 1;
  write("f", changed);
  r = run(cmdVerify, {f + ".dezivi", f});
  EXPECT_EQ(r.err.message(), sprintf("sha256 mismatch:\n  file=%x\n  sig =%x", sha256(changed), sha256(data)));
  r = run(cmdVerify, {f, f});
  EXPECT_EQ(r.err.message().rfind(sprintf("parse %s: not a dezivi file", f), 0), 0u);
}

// A folder opens like a file and fails when it is read, so each command
// names the step that reads it.
TEST_F(DeltaCommands, FolderArguments) {
  std::string d = path("d");
  fs::create_directory(d);
  std::string f = write("f", randomData(3000, 10));
  ASSERT_FALSE(run(cmdSign, {f}).err);
  std::string isDir = sprintf("read %s: is a directory", d);
  // The second row has two faults, the block size and the folder. cmdSign checks the block size
  // after opening the file and before reading it, so the folder goes unmentioned. The rows for the
  // source, target and patch arguments say "read" because those files are opened and mapped in one
  // step under one message.
  struct Case {
    Error (*cmd)(const std::vector<std::string>&);
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {cmdSign, {d}, "read source: " + isDir},
      {cmdSign, {"--block-size", "100", d}, "block size 100 below minimum 256"},
      {cmdVerify, {d, f}, sprintf("parse %s: read magic: %s", d, isDir)},
      {cmdVerify, {f + ".dezivi", d}, sprintf("hash %s: %s", d, isDir)},
      {cmdPatch, {"--sig", d, f, f}, sprintf("parse sig %s: read magic: %s", d, isDir)},
      {cmdPatch, {d, f}, sprintf("read source %s: %s", d, isDir)},
      {cmdPatch, {f, d}, "read target: " + isDir},
      {cmdApply, {f, d}, sprintf("read patch %s: %s", d, isDir)},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.cmd, c.args);
    EXPECT_EQ(r.err.message(), c.err) << c.args[0];
  }
}

// The output takes the place of what writing into it would change: an
// existing file keeps its permission bits, a link keeps pointing to the
// rebuilt file.
TEST_F(DeltaCommands, ApplyReplacesLikeAWrite) {
  if (kWindows) GTEST_SKIP() << "permission bits and links are POSIX's";
  std::string a = write("a", randomData(9000, 11)), b = write("b", randomData(9000, 12));
  ASSERT_FALSE(run(cmdPatch, {"-o", path("p"), a, b}).err);
  std::string game = write("game", "old");
  // cmdApply creates its temporary file with mode 0644, so 0750 can only survive if the bits of
  // the replaced file are carried over.
  fs::permissions(game, fs::perms(0750));
  ASSERT_FALSE(run(cmdApply, {"-o", game, a, path("p")}).err);
  EXPECT_EQ(read(game), read(b));
  EXPECT_EQ(fs::status(game).permissions(), fs::perms(0750));

  // The link's target lies in another folder, so a plain rename onto the link's path would replace
  // the link and leave real/game with its old content.
  fs::create_directory(path("real"));
  std::string real = write("real/game", "old");
  fs::create_symlink(real, path("link"));
  ASSERT_FALSE(run(cmdApply, {"-o", path("link"), a, path("p")}).err);
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(read(real), read(b));
  // files() does not look into "real", so that folder is counted separately on the next line.
  EXPECT_EQ(files(), (std::vector<std::string>{"a", "b", "game", "link", "p", "real"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(path("real")), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(DeltaCommands, ApplyOutputNames) {
  std::string a = write("a", randomData(9000, 6));
  // A patch from "a" to itself, so each output below must equal "a" whatever name it gets.
  ASSERT_FALSE(run(cmdPatch, {"-o", path("p"), a, a}).err);
  std::string patch = read(path("p"));
  struct Case {
    // The last row is the edge case: dropping the ending from ".zazezadi" would leave no file
    // name, just the folder, so ".out" is added instead.
    std::string patchName, outName;
  } cases[] = {{"game.zazezadi", "game"}, {"game.patch", "game.patch.out"}, {".zazezadi", ".zazezadi.out"}};
  for (const Case& c : cases) {
    std::string p = write(c.patchName, patch);
    Outcome r = run(cmdApply, {a, p});
    ASSERT_FALSE(r.err) << c.patchName << ": " << r.err.message();
    EXPECT_EQ(read(path(c.outName)), read(a)) << c.patchName;
  }
}

TEST_F(DeltaCommands, ApplyNeverLeavesPartialOutput) {
  std::string src = randomData(300000, 7);
  std::string a = write("a", src), b = write("b", randomData(300000, 8));
  std::string patch = path("b.zazezadi");
  ASSERT_FALSE(run(cmdPatch, {a, b}).err);
  // "b" is also the path apply derives from b.zazezadi. Giving it other content makes any write by
  // a failed run visible.
  write("b", "old content");
  std::string good = read(patch);

  std::string tampered = good;
  // The last byte lies in the trailer, so the patch operations are unchanged and can be applied in
  // full. The run must still fail on the integrity check and drop its finished temporary file.
  tampered.back() ^= 1;
  write("b.zazezadi", tampered);
  Outcome r = run(cmdApply, {a, patch});
  EXPECT_EQ(r.err.message().rfind("patch integrity: patch trailer mismatch: payload sha=", 0), 0u) << r.err.message();

  write("b.zazezadi", good);
  // The wrong source is as long as the right one, so only its hash can give it away.
  std::string wrong = write("wrong", randomData(300000, 9));
  r = run(cmdApply, {wrong, patch});
  EXPECT_EQ(r.err.message(), sprintf("apply: source hash mismatch: have %x, patch expects %x", sha256(read(wrong)),
                                     sha256(src)));
  // The existing file is untouched and no temporary file is left behind.
  EXPECT_EQ(read(b), "old content");
  EXPECT_EQ(files(), (std::vector<std::string>{"a", "b", "b.zazezadi", "wrong"}));

  // The patch on disk is the good one again. With an unreadable source, cmdApply checks the patch
  // first, and a damaged one would be reported in place of the missing file.
  r = run(cmdApply, {path("missing"), patch});
  EXPECT_EQ(r.err.message(), sprintf("read source %s: open %s: %s", path("missing"), path("missing"), kNotFound));
  r = run(cmdApply, {a, path("nopatch")});
  EXPECT_EQ(r.err.message().rfind(sprintf("read patch %s: ", path("nopatch")), 0), 0u);
  write("short", "deraza1");
  r = run(cmdApply, {a, path("short")});
  // Such a short file cannot be opened as a patch. cmdApply then runs the integrity check before
  // reporting that, so the trailer message wins over "open patch".
  EXPECT_EQ(r.err.message(), "patch integrity: patch too small for trailer (7 bytes)");
}

}  // namespace
}  // namespace kiv
