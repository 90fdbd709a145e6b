#include <map>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/sha256.h"
#include "localfs/locks.h"
#include "localfs/testing/env.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "saves/archive/scan.h"
#include "saves/archive/tar_fixture.h"
#include "saves/archive/tar_reader.h"
#include "saves/locations/reserved.h"
#include "saves/locations/walk.h"

namespace kiv {
namespace {

using localfs::testing::TempDir;

std::vector<uint8_t> gz(const fixture::tarBuilder& b) {
  std::string z = fixture::gzip(b.bytes());
  return std::vector<uint8_t>(z.begin(), z.end());
}

fixture::header typed(std::string name, char type, int64_t size = 0) {
  fixture::header h;
  h.name = std::move(name);
  h.type = type;
  h.size = size;
  return h;
}

std::vector<std::string> keys(const saveScan& s) {
  std::vector<std::string> out;
  for (const auto& [k, f] : s.planned) out.push_back(k);
  return out;
}

// A context whose APPDATA and LOCALAPPDATA roots are temporary folders.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(appdata());
    std::filesystem::create_directories(local());
  }
  std::string appdata() const { return dir.join("Roaming"); }
  std::string local() const { return dir.join("Local"); }
  saveContext ctx(std::string os) const {
    return saveContext{std::move(os), {{"APPDATA", appdata()}, {"LOCALAPPDATA", local()}}, pathFlavour::posix};
  }
  Result<saveScan> scan(const fixture::tarBuilder& b, const std::string& os = "windows",
                        std::vector<std::string> decls = {"{APPDATA}/MyGame/**"},
                        std::vector<std::string> reserved = {}) {
    savePathDecls d{{os, decls}};
    return scanArchiveWith(gz(b), ctx(os), d, false, std::move(reserved));
  }
  TempDir dir;
};

TEST_F(ScanTest, HostileNamesEndTheScan) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"APPDATA/MyGame/../../x", "save archive member \"APPDATA/MyGame/../../x\" tries to leave its folder"},
      {"../outside", "save archive member \"../outside\" tries to leave its folder"},
      {"APPDATA/MyGame\\..\\x", "save archive member \"APPDATA/MyGame\\\\..\\\\x\" tries to leave its folder"},
      {"APPDATA/MyGame/a\\b", "save archive member \"APPDATA/MyGame/a\\\\b\" has an invalid path"},
      {"APPDATA/MyGame/\x01x", "save archive member \"APPDATA/MyGame/\\x01x\" has an invalid path"},
      {"APPDATA/MyGame/\xff", "save archive member name is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto s = scan(fixture::tarBuilder().file(c.name, "data").end());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // A NUL inside the name can only come through an extension record.
  auto s = scan(fixture::tarBuilder().ext('L', std::string("APPDATA/MyGame/a\0/../../b", 26)).file("x", "d").end());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "save archive member \"APPDATA/MyGame/a\\x00/../../b\" tries to leave its folder");
  EXPECT_TRUE(std::filesystem::is_empty(appdata()));
}

TEST_F(ScanTest, UnplaceableMembersAreListed) {
  fixture::header symlink = typed("APPDATA/MyGame/link", '2');
  symlink.linkName = "/etc/passwd";
  fixture::header hard = typed("APPDATA/MyGame/hard", '1');
  hard.linkName = "APPDATA/MyGame/a.sav";
  auto s = scan(fixture::tarBuilder()
                    .header(typed("APPDATA/MyGame/", '5'))
                    .file("APPDATA/MyGame/a.sav", "a")
                    .header(symlink)
                    .header(hard)
                    .header(typed("APPDATA/MyGame/dev", '3'))
                    .header(typed("APPDATA/MyGame/fifo", '6'))
                    .file("/etc/passwd", "root")
                    .file("APPDATA/Other/x", "x")
                    .file("NOSUCHROOT/x", "x")
                    .file("APPDATA/MyGame/con.txt", "x")
                    // Sparse files: their data lacks the holes.
                    .header(typed("APPDATA/MyGame/old-sparse.sav", 'S', 4))
                    .data("head")
                    .ext('x', fixture::paxRecord("GNU.sparse.major", "1") +
                                  fixture::paxRecord("GNU.sparse.name", "APPDATA/MyGame/big.sav"))
                    .file("APPDATA/MyGame/GNUSparseFile.9/big.sav", "1\n0\n4\n" + std::string(506, '\0') + "head")
                    .file("APPDATA/MyGame/b.sav", "b")
                    .end());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(keys(*s), (std::vector<std::string>{"APPDATA/MyGame/a.sav", "APPDATA/MyGame/b.sav"}));
  EXPECT_EQ(s->unmapped, (std::vector<std::string>{"APPDATA/MyGame/link", "APPDATA/MyGame/hard", "APPDATA/MyGame/dev",
                                                    "APPDATA/MyGame/fifo", "/etc/passwd", "APPDATA/Other/x",
                                                    "NOSUCHROOT/x", "APPDATA/MyGame/con.txt",
                                                    "APPDATA/MyGame/old-sparse.sav", "APPDATA/MyGame/big.sav"}));
  EXPECT_EQ(s->skipped, 0);
  // Hashing only: nothing is written anywhere.
  EXPECT_TRUE(std::filesystem::is_empty(appdata()));
}

TEST_F(ScanTest, MissingDeclaredRootsAreSkipped) {
  fixture::tarBuilder b;
  b.file("INSTALL_DIR/saves/a", "1").file("INSTALL_DIR/saves/b", "2").file("APPDATA/MyGame/x", "3").end();
  auto s = scan(b, "windows", {"{APPDATA}/MyGame/**", "{INSTALL_DIR}/saves/**"});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->skipped, 2);
  EXPECT_EQ(s->skippedRoots, std::vector<std::string>{"{INSTALL_DIR}"});
  EXPECT_TRUE(s->unmapped.empty());
  s = scan(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->skipped, 0);
  EXPECT_EQ(s->unmapped, (std::vector<std::string>{"INSTALL_DIR/saves/a", "INSTALL_DIR/saves/b"}));
}

TEST_F(ScanTest, TwoMembersOnOneDestination) {
  // Equal content: one planned file and one dup on Windows.
  auto s = scan(fixture::tarBuilder().file("APPDATA/MyGame/a.sav", "same").file("APPDATA/MyGame/A.SAV", "same").end());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(keys(*s), std::vector<std::string>{"APPDATA/MyGame/a.sav"});
  EXPECT_TRUE(s->unmapped.empty());

  // Different content: both unmapped, and a third one for the same place too.
  s = scan(fixture::tarBuilder()
               .file("APPDATA/MyGame/a.sav", "one")
               .file("APPDATA/MyGame/A.SAV", "two")
               .file("APPDATA/MyGame/A.sav", "one")
               .file("APPDATA/MyGame/b.sav", "b")
               .end());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(keys(*s), std::vector<std::string>{"APPDATA/MyGame/b.sav"});
  EXPECT_EQ(s->unmapped,
            (std::vector<std::string>{"APPDATA/MyGame/a.sav", "APPDATA/MyGame/A.SAV", "APPDATA/MyGame/A.sav"}));

}

TEST_F(ScanTest, NamesDifferingInCaseAreTwoFilesOnLinux) {
  saveContext linux{"linux", {{"XDG_DATA_HOME", appdata()}}, pathFlavour::posix};
  auto b = fixture::tarBuilder().file("XDG_DATA_HOME/MyGame/a.sav", "one").file("XDG_DATA_HOME/MyGame/A.SAV", "two").end();
  auto s = scanArchiveWith(gz(b), linux, {{"linux", {"{XDG_DATA_HOME}/MyGame/**"}}}, false, {});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(keys(*s), (std::vector<std::string>{"XDG_DATA_HOME/MyGame/A.SAV", "XDG_DATA_HOME/MyGame/a.sav"}));
  EXPECT_TRUE(s->unmapped.empty());
}

// On Linux ":" is an ordinary character: a name whose rest begins like a
// drive is a folder called "C:", not a volume, and doesn't end the scan.
TEST_F(ScanTest, DriveLikeFolderIsPlainOnLinux) {
  saveContext linux{"linux", {{"HOME", appdata()}}, pathFlavour::posix};
  auto b = fixture::tarBuilder().file("HOME/C:/x.sav", "c").file("HOME/MyGame/a.sav", "a").end();
  auto s = scanArchiveWith(gz(b), linux, {{"linux", {"{HOME}/MyGame/**"}}}, false, {});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(keys(*s), std::vector<std::string>{"HOME/MyGame/a.sav"});
  EXPECT_EQ(s->unmapped, std::vector<std::string>{"HOME/C:/x.sav"});
  s = scanArchiveWith(gz(b), linux, {{"linux", {"{HOME}/C:/**"}}}, false, {});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(keys(*s), std::vector<std::string>{"HOME/C:/x.sav"});

  saveContext windows{"windows", {{"HOME", appdata()}}, pathFlavour::posix};
  s = scanArchiveWith(gz(b), windows, {{"windows", {"{HOME}/MyGame/**"}}}, false, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "save archive member \"HOME/C:/x.sav\" has an invalid path");
}

TEST_F(ScanTest, FileVersusFolderCaseClash) {
  auto s = scan(fixture::tarBuilder().file("APPDATA/MyGame/x", "file").file("APPDATA/MyGame/X/y", "deeper").end());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "this cloud save can't be restored on Windows: APPDATA/MyGame/x is a file but also a folder of "
            "APPDATA/MyGame/X/y (names differ only in upper/lower case); nothing was restored");
}

TEST_F(ScanTest, NewFolderSpelling) {
  auto b = fixture::tarBuilder().file("APPDATA/MyGame/save/b", "b").file("APPDATA/MyGame/Save/a", "a").end();
  // No such folder yet: the member first by name (Save/a, in byte order)
  // fixes the spelling.
  auto s = scan(b);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(keys(*s), (std::vector<std::string>{"APPDATA/MyGame/Save/a", "APPDATA/MyGame/Save/b"}));
  EXPECT_TRUE(s->unmapped.empty());
  // An existing folder wins.
  std::filesystem::create_directories(appdata() + "/MyGame/SAVE");
  s = scan(b);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(keys(*s), (std::vector<std::string>{"APPDATA/MyGame/SAVE/a", "APPDATA/MyGame/SAVE/b"}));
  // An existing file keeps its on-disk spelling.
  ASSERT_FALSE(localfs::testing::writeFile(appdata() + "/MyGame/SAVE/A", "old"));
  s = scan(b);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(keys(*s), (std::vector<std::string>{"APPDATA/MyGame/SAVE/A", "APPDATA/MyGame/SAVE/b"}));
  // Two on-disk spellings and neither exact: ambiguous, so unmapped. Only a
  // case-sensitive folder can hold both.
  if (!std::filesystem::create_directory(appdata() + "/MyGame/save")) return;
  s = scan(fixture::tarBuilder().file("APPDATA/MyGame/sAvE/c", "c").end());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->planned.empty());
  EXPECT_EQ(s->unmapped, std::vector<std::string>{"APPDATA/MyGame/sAvE/c"});
}

TEST_F(ScanTest, SpellingLookupsAreBudgeted) {
  // Wine matches each new name against the whole folder, so making 50001
  // files there takes over ten minutes; the lookup itself is the same code
  // that the Linux run tests with a "windows" context.
  if (platform::runningUnderWine()) GTEST_SKIP() << "Wine makes a folder of 50001 files too slowly";
  // Looking up the on-disk spelling lists MyGame: 50001 entries are too many.
  std::string game = appdata() + "/MyGame";
  std::filesystem::create_directories(game);
  for (int i = 0; i < 50001; i++) std::ofstream(game + sprintf("/f%05d", i));
  auto s = scan(fixture::tarBuilder().file("APPDATA/MyGame/save", "x").end());
  ASSERT_FALSE(s);
  EXPECT_TRUE(as<budgetError>(s.error()));
  EXPECT_EQ(s.error().message(),
            "save path {APPDATA}/MyGame/**: more than 50000 entries to look through; nothing was restored");
  // Linux looks nothing up.
  s = scanArchiveWith(gz(fixture::tarBuilder().file("XDG_DATA_HOME/MyGame/save", "x").end()),
                      saveContext{"linux", {{"XDG_DATA_HOME", appdata()}}, pathFlavour::posix},
                      {{"linux", {"{XDG_DATA_HOME}/MyGame/**"}}}, false, {});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->planned.size(), 1u);
}

TEST_F(ScanTest, ReservedFoldersAreNeverPlanned) {
  localfs::testing::ScopedEnv env;
  env.set("LOCALAPPDATA", local());
  auto lock = localfs::saveLockDir();
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_TRUE(std::string_view(*lock).starts_with(local())) << *lock;
  std::string below = std::filesystem::relative(*lock, local()).generic_string();
  // A declaration as wide as validation allows: the lock folder's first
  // folder below LOCALAPPDATA, everything under it.
  std::string top = below.substr(0, below.find('/'));
  auto b = fixture::tarBuilder()
               .file("LOCALAPPDATA/" + below + "/_account.json", "{}")
               .file("LOCALAPPDATA/" + top + "/.kiv-12345.tmp", "t")
               .file("LOCALAPPDATA/" + top + "/ok", "ok")
               .end();
  savePathDecls d{{"windows", {"{LOCALAPPDATA}/" + top + "/**"}}};
  auto s = scanArchive(gz(b), ctx("windows"), d, false);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(keys(*s), std::vector<std::string>{"LOCALAPPDATA/" + top + "/ok"});
  EXPECT_EQ(s->unmapped, (std::vector<std::string>{"LOCALAPPDATA/" + below + "/_account.json",
                                                   "LOCALAPPDATA/" + top + "/.kiv-12345.tmp"}));
}

// Windows reaches a folder or file under names the text checks can't see as
// reserved (a short 8.3 name such as CREDEN~1.JSO, a non-ASCII letter in
// another case); links make the same situation here.
TEST_F(ScanTest, ReservedPlaceUnderAnotherNameIsRefused) {
  std::string own = dir.join("own");
  std::filesystem::create_directories(own);
  ASSERT_FALSE(localfs::testing::writeFile(own + "/credentials.json", "secret"));
  std::string game = appdata() + "/MyGame";
  std::filesystem::create_directories(game + "/new");
  Error err = platform::symlink(own, game + "/OWN~1");
  if (!err) err = platform::symlink(own + "/credentials.json", game + "/CREDEN~1.JSO");
  if (err) GTEST_SKIP() << "no symbolic links here: " << err.message();
  auto real = platform::realPath(game + "/OWN~1"), realOwn = platform::realPath(own);
  if (!real || !realOwn || *real != *realOwn) GTEST_SKIP() << "links here don't resolve to their targets";
  auto s = scan(fixture::tarBuilder()
                    .file("APPDATA/MyGame/OWN~1/credentials.json", "x")
                    .file("APPDATA/MyGame/OWN~1/sub/new", "x")
                    .file("APPDATA/MyGame/CREDEN~1.JSO", "y")
                    .file("APPDATA/MyGame/new/deeper/ok", "ok")
                    .end(),
                "windows", {"{APPDATA}/MyGame/**"}, {own, *realOwn});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(keys(*s), std::vector<std::string>{"APPDATA/MyGame/new/deeper/ok"});
  EXPECT_EQ(s->unmapped, (std::vector<std::string>{"APPDATA/MyGame/OWN~1/credentials.json", "APPDATA/MyGame/OWN~1/sub/new",
                                                   "APPDATA/MyGame/CREDEN~1.JSO"}));
}

TEST_F(ScanTest, Limits) {
  auto s = scan(fixture::tarBuilder().header(typed("APPDATA/MyGame/huge", '0', 268435457)));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "save archive member \"APPDATA/MyGame/huge\" is too large (268435457 bytes)");
  // Unmapped members don't count toward the data total.
  s = scan(fixture::tarBuilder().header(typed("APPDATA/Other/huge", '0', 268435457)));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read save archive: unexpected EOF");
  std::vector<uint8_t> notGzip = {'n', 'o', 't', ' ', 'g', 'z', 'i', 'p', '!', '!', '!'};
  s = scanArchiveWith(notGzip, ctx("windows"), {}, false, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "gunzip save: invalid gzip header");
}

// Appends a gzip stream of one member header (its size in base-256 form)
// followed by `zeros` zero bytes, built from concatenated members so that it
// stays small.
void appendZerosMember(std::string& out, const std::string& name, int64_t size, int64_t zeros) {
  fixture::header h = typed(name, '0');
  h.sizeField = std::string(12, '\0');
  h.sizeField->at(0) = '\x80';
  for (int i = 0; i < 8; i++) h.sizeField->at(11 - i) = static_cast<char>((size >> (8 * i)) & 0xff);
  out += fixture::gzip(fixture::headerBlock(h));
  const int64_t chunk = 1 << 24;
  static const std::string full = fixture::gzip(std::string(chunk, '\0'));
  for (; zeros >= chunk; zeros -= chunk) out += full;
  if (zeros > 0) out += fixture::gzip(std::string(static_cast<size_t>(zeros), '\0'));
}

std::vector<uint8_t> zerosMember(int64_t zeros) {
  std::string out;
  appendZerosMember(out, "APPDATA/Other/bomb", zeros, zeros);
  return std::vector<uint8_t>(out.begin(), out.end());
}

TEST_F(ScanTest, PlannedDataTotal) {
  // Four planned members of 256 MiB are exactly 1 GiB; a fifth byte is over.
  std::string out;
  for (int i = 0; i < 4; i++) appendZerosMember(out, sprintf("APPDATA/MyGame/%d", i), maxMemberBytes, maxMemberBytes);
  appendZerosMember(out, "APPDATA/MyGame/last", 1, 512);
  auto s = scanArchiveWith(std::vector<uint8_t>(out.begin(), out.end()), ctx("windows"),
                           {{"windows", {"{APPDATA}/MyGame/**"}}}, false, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "save archive expands beyond 1073741824 bytes");
}

TEST_F(ScanTest, DecompressedStreamBudget) {
  // Exactly the budget (the header block included): read to the end; the
  // member is unmapped, so its size counts for nothing else.
  savePathDecls d{{"windows", {"{APPDATA}/MyGame/**"}}};
  auto s = scanArchiveWith(zerosMember(expandBudget - 512), ctx("windows"), d, false, {});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->unmapped, std::vector<std::string>{"APPDATA/Other/bomb"});
  // One byte more is refused.
  s = scanArchiveWith(zerosMember(expandBudget - 511), ctx("windows"), d, false, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "save archive expands beyond its limit");
}

TEST_F(ScanTest, NamesTotal) {
  // Long names through "L" records: 280 names of 60000 bytes pass 16 MiB.
  fixture::tarBuilder b;
  for (int i = 0; i < 300; i++) b.ext('L', sprintf("%060000d", i)).file("short", "");
  auto s = scan(b.end());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "save archive names exceed 16777216 bytes");
}

// Staging keeps each planned member's bytes: in memory while they fit; the
// members after that are read again from the archive, from the place its
// index gives, also when the archive is two gzip members.
TEST_F(ScanTest, StagingKeepsEachPlannedMember) {
  const std::string big(40 << 20, 'b'), bigger(30 << 20, 'c');
  struct Case {
    const char* name;
    // "A" is "a" on Windows: the same bytes are a dup, not planned; other
    // bytes are a conflict, and neither is planned.
    std::vector<std::pair<std::string, std::string>> members;
    bool spills;
    bool twoMembers;
  } cases[] = {
      {"in memory", {{"a", "alpha"}, {"A", "alpha"}, {"b", "bravo, longer"}, {"c", ""}}, false, false},
      {"a conflict in memory", {{"a", "alpha"}, {"b", "bravo"}, {"A", "ALPHA"}, {"c", ""}}, false, false},
      {"past the memory", {{"a", "alpha"}, {"A", "alpha"}, {"b", big}, {"c", bigger}, {"d", "delta"}}, true, false},
      {"two gzip members", {{"a", "alpha"}, {"A", "alpha"}, {"b", big}, {"c", bigger}, {"d", "delta"}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::tarBuilder b;
    std::map<std::string, std::string> want;
    bool conflict = false;
    for (const auto& [name, data] : c.members) {
      b.file("APPDATA/MyGame/" + name, data);
      if (name != "A") want["APPDATA/MyGame/" + name] = data;
      if (name == "A" && data != c.members[0].second) conflict = true;
    }
    if (conflict) want.erase("APPDATA/MyGame/a");
    const std::string tar = b.end().bytes();
    // Cut inside "c", so that its data goes on in the second member.
    std::string z = c.twoMembers ? fixture::gzip(tar.substr(0, 50 << 20)) + fixture::gzip(tar.substr(50 << 20))
                                 : fixture::gzip(tar);
    const std::vector<uint8_t> archive(z.begin(), z.end());
    auto s = scanArchiveWith(archive, ctx("windows"), {{"windows", {"{APPDATA}/MyGame/**"}}}, true, {});
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(s->planned.size(), want.size());
    EXPECT_EQ(s->unmapped.size(), conflict ? 2u : 0u);
    EXPECT_EQ(s->archiveIndex.points.empty(), !c.spills);
    std::string staged(s->stageBytes.begin(), s->stageBytes.end());
    EXPECT_LE(staged.size(), saveScan::stageInMemory);
    GunzipCursor again(archive, s->archiveIndex);
    for (const auto& [key, f] : s->planned) {
      SCOPED_TRACE(key);
      Sha256 h;
      h.update(reinterpret_cast<const uint8_t*>(want[f.name].data()), want[f.name].size());
      EXPECT_EQ(f.sha, hexDigest(h.finish()));
      EXPECT_EQ(f.archivedAt >= 0, c.spills && f.name.ends_with("/c"));
      if (f.archivedAt < 0) {
        ASSERT_LE(f.stagedAt + f.size, int64_t(staged.size()));
        EXPECT_TRUE(staged.compare(size_t(f.stagedAt), size_t(f.size), want[f.name]) == 0);
        continue;
      }
      std::string got(size_t(f.size), '\0');
      for (size_t at = 0; at < got.size();) {
        auto n = again.readAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()) + at, got.size() - at),
                              uint64_t(f.archivedAt) + at);
        ASSERT_TRUE(n) << n.error().message();
        ASSERT_GT(*n, 0u);
        at += *n;
      }
      EXPECT_TRUE(got == want[f.name]);
    }
  }
}

}  // namespace
}  // namespace kiv
