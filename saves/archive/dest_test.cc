/*
 * Exercises restoreDest against hand-built machine contexts: each test makes a context with fixed
 * root folders, compiles declarations into patterns, and checks the destination, root and parts
 * that a member name gets. Results have two layers, so a failed Result means the name was refused,
 * while a successful one holding an empty optional means the name has no destination here. One
 * test goes through scanArchiveWith instead, to see how a whole archive sorts its members into
 * planned, skipped and unmapped. No test touches real save folders.
 */
#include <gtest/gtest.h>

#include "saves/archive/dest.h"
#include "saves/archive/scan.h"
#include "saves/archive/tar_fixture.h"

namespace kiv {
namespace {

// HOME stays fixed while the two deeper roots can be moved, so a test can put APPDATA outside
// HOME. There is no DOCUMENTS or SAVED_GAMES root, so those rows of the older layout are passed
// over.
saveContext windowsCtx(std::string appdata = "C:\\Users\\player\\AppData\\Roaming",
                       std::string localappdata = "C:\\Users\\player\\AppData\\Local") {
  return saveContext{"windows",
                     {{"HOME", "C:\\Users\\player"}, {"APPDATA", appdata}, {"LOCALAPPDATA", localappdata}},
                     pathFlavour::windows};
}

std::vector<savePattern> compile(const saveContext& ctx, std::vector<std::string> decls) {
  std::vector<savePattern> out;
  for (const auto& d : decls) out.push_back(compileSavePattern(ctx, d));
  return out;
}

// Expected paths mix separators because the root is joined with "\" but the rest of the name is
// kept as written. The NUL case passes its length, 11, since a plain literal would end at the NUL.
TEST(RestoreDest, Cases) {
  saveContext ctx = windowsCtx();
  auto pats = compile(ctx, {"{APPDATA}/MyGame/**"});
  struct Case {
    std::string name;
    std::string dest;  // "" = not found
    std::string err;
    std::string root = "APPDATA";
  } cases[] = {
      {"APPDATA/MyGame/save1.sav", "C:\\Users\\player\\AppData\\Roaming\\MyGame/save1.sav", ""},
      {"APPDATA/Other/x", "", ""},
      {"appdata/MyGame/x", "", ""},
      // An absolute name: the deepest root, the rest joined with "/".
      {"C:\\Users\\player\\AppData\\Roaming\\MyGame\\x.sav", "C:\\Users\\player\\AppData\\Roaming\\MyGame/x.sav", ""},
      // Under HOME, and covered there.
      {"HOME/AppData/Roaming/MyGame/save1.sav", "C:\\Users\\player\\AppData/Roaming/MyGame/save1.sav", "", "HOME"},
      {"APPDATA/../x", "", "save archive member \"APPDATA/../x\" tries to leave its folder"},
      {"APPDATA/a\\..\\x", "", "save archive member \"APPDATA/a\\\\..\\\\x\" tries to leave its folder"},
      {std::string("APPDATA/a\0b", 11), "", "save archive member \"APPDATA/a\\x00b\" tries to leave its folder"},
      {"APPDATA/\tx", "", "save archive member \"APPDATA/\\tx\" has an invalid path"},
      {"APPDATA/", "", "save archive member \"APPDATA/\" has an invalid path"},
      {"APPDATA/C:/x", "", "save archive member \"APPDATA/C:/x\" has an invalid path"},
      {"APPDATA//x", "", "save archive member \"APPDATA//x\" has an invalid path"},
      {"APPDATA/a\\b", "", "save archive member \"APPDATA/a\\\\b\" has an invalid path"},
      {"APPDATA/\\\\srv\\share\\x", "", "save archive member \"APPDATA/\\\\\\\\srv\\\\share\\\\x\" has an invalid path"},
      {"/etc/passwd", "", ""},
      {"..", "", "save archive member \"..\" tries to leave its folder"},
  };
  for (const auto& c : cases) {
    auto d = restoreDest(ctx, pats, c.name);
    // Refusals are checked first: an empty dest in such a row does not mean "not found", and `*d`
    // must not be read on a failed result.
    if (!c.err.empty()) {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    if (c.dest.empty()) {
      EXPECT_FALSE(*d) << c.name;
      continue;
    }
    ASSERT_TRUE(*d) << c.name;
    EXPECT_EQ((*d)->dest, c.dest) << c.name;
    EXPECT_EQ((*d)->root.id, c.root) << c.name;
  }
  auto d = restoreDest(ctx, pats, "APPDATA/MyGame/save1.sav");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->rel, (std::vector<std::string>{"MyGame", "save1.sav"}));
}

// An absolute name that is a root folder itself has nothing below the root
// to write, even where a pattern over a folder above covers it.
TEST(RestoreDest, RootFolderItselfIsNoDestination) {
  // The deepest root for these names is APPDATA or LOCALAPPDATA, with no parts left over. The
  // lookup must not fall back to HOME, where the pattern would cover the folder.
  saveContext ctx = windowsCtx();
  auto pats = compile(ctx, {"{HOME}/AppData/**"});
  for (std::string name : {"C:\\Users\\player\\AppData\\Roaming", "C:\\Users\\player\\AppData\\Roaming\\",
                           "C:/Users/player/AppData/Local/"}) {
    auto d = restoreDest(ctx, pats, name);
    ASSERT_TRUE(d) << name << ": " << d.error().message();
    // The streamed message is evaluated only when the expectation fails, which is when `*d` holds
    // a value, so the dereference is never made on an empty optional.
    EXPECT_FALSE(*d) << name << " gave " << (*d)->dest;
  }
  auto below = restoreDest(ctx, pats, "C:\\Users\\player\\AppData\\Roaming\\x.sav");
  ASSERT_TRUE(below && *below);
  // A single part shows that APPDATA was chosen; from HOME the parts would be AppData, Roaming,
  // x.sav.
  EXPECT_EQ((*below)->rel, std::vector<std::string>{"x.sav"});
}

TEST(RestoreDest, OlderHomeNames) {
  // APPDATA redirected: the name is not covered below HOME, but the older
  // layout finds it, also spelled in other case on Windows.
  saveContext ctx = windowsCtx("D:\\Roaming");
  auto pats = compile(ctx, {"{APPDATA}/MyGame/**"});
  for (std::string name : {"HOME/AppData/Roaming/MyGame/save1.sav", "HOME/appdata/roaming/MyGame/save1.sav"}) {
    auto d = restoreDest(ctx, pats, name);
    ASSERT_TRUE(d && *d) << name;
    // The APPDATA row strips "AppData/Roaming", leaving MyGame and save1.sav, which are joined
    // part by part to D:\Roaming. That is why every separator is "\" here, unlike a name placed
    // directly under its root.
    EXPECT_EQ((*d)->dest, "D:\\Roaming\\MyGame\\save1.sav");
  }
  // Not covered by any declaration: not found.
  auto d = restoreDest(ctx, pats, "HOME/AppData/Local/MyGame/save1.sav");
  // The LOCALAPPDATA row strips its prefix too, but the resulting path matches no pattern, so
  // there are zero hits and the result is empty, not an error.
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
}

// With no APPDATA or DOCUMENTS root, a Windows name can be placed here only through a paired
// pattern. Both XDG roots lie inside HOME, so choosing the deepest root matters.
saveContext linuxCtx() {
  return saveContext{"linux",
                     {{"HOME", "/home/p"}, {"XDG_CONFIG_HOME", "/home/p/.config"},
                      {"XDG_DATA_HOME", "/home/p/.local/share"}},
                     pathFlavour::posix};
}

// Paired declarations: a member in the Windows form, in either spelling of
// a deeper root, goes below the Linux base of its pair; older Linux names
// still restore.
TEST(RestoreDest, PairedWindowsForm) {
  saveContext ctx = linuxCtx();
  // The lists pair by position. For APPDATA/DemoGame/a.sav the part below the Windows base is
  // a.sav; the Linux base adds demo-game, giving /home/p/.local/share/demo-game/a.sav. The "a\b"
  // row is refused by the paired lookup itself, because memberDest finds no root for it.
  auto pats = savePatterns(ctx, {{"windows", {"{HOME}/AppData/Roaming/DemoGame/**", "{DOCUMENTS}/My Games/Foo/*.sav"}},
                                 {"linux", {"{XDG_DATA_HOME}/demo-game/**", "{XDG_DATA_HOME}/foo/saves/*.sav"}}});
  ASSERT_TRUE(pats) << pats.error().message();
  struct Case {
    std::string name;
    std::string dest;  // "" = not found
    std::string err = "";
  } cases[] = {
      {"APPDATA/DemoGame/a.sav", "/home/p/.local/share/demo-game/a.sav"},
      {"HOME/AppData/Roaming/DemoGame/sub/b.sav", "/home/p/.local/share/demo-game/sub/b.sav"},
      {"APPDATA/demogame/a.sav", "/home/p/.local/share/demo-game/a.sav"},
      {"DOCUMENTS/My Games/Foo/x.sav", "/home/p/.local/share/foo/saves/x.sav"},
      {"HOME/Documents/My Games/Foo/x.sav", "/home/p/.local/share/foo/saves/x.sav"},
      {"DOCUMENTS/My Games/Foo/sub/x.sav", ""},
      {"DOCUMENTS/My Games/Foo/x.txt", ""},
      {"APPDATA/Other/x", ""},
      {"LOCALAPPDATA/DemoGame/a.sav", ""},
      {"XDG_DATA_HOME/demo-game/a.sav", "/home/p/.local/share/demo-game/a.sav"},
      {"APPDATA/DemoGame/a\\b", "", "save archive member \"APPDATA/DemoGame/a\\\\b\" has an invalid path"},
      {"APPDATA/DemoGame/../x", "", "save archive member \"APPDATA/DemoGame/../x\" tries to leave its folder"},
  };
  for (const auto& c : cases) {
    auto d = restoreDest(ctx, *pats, c.name);
    if (!c.err.empty()) {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    // A missing destination is turned into the empty text, so one comparison covers both found and
    // not-found rows.
    EXPECT_EQ(*d ? (*d)->dest : "", c.dest) << c.name;
  }
  auto d = restoreDest(ctx, *pats, "APPDATA/DemoGame/sub/b.sav");
  ASSERT_TRUE(d && *d);
  // The root reported is the Linux pattern's own, not the one the member name starts with, and the
  // parts begin with that pattern's literal base.
  EXPECT_EQ((*d)->root.id, "XDG_DATA_HOME");
  EXPECT_EQ((*d)->rel, (std::vector<std::string>{"demo-game", "sub", "b.sav"}));
}

// A paired declaration whose linux token has no root here: its Windows
// files are skipped like files under that token, not unplaced.
TEST(RestoreDest, PairedPatternWithoutARootSkips) {
  saveContext ctx = linuxCtx();
  savePathDecls decls{{"windows", {"{APPDATA}/G/**", "{APPDATA}/Mods/**"}},
                      {"linux", {"{XDG_DATA_HOME}/g/**", "{INSTALL_DIR}/mods/**"}}};
  // One member for each outcome: G has a usable pair, Mods has a pair whose Linux token has no
  // root, and X matches no declaration.
  std::string tgz = fixture::gzip(fixture::tarBuilder()
                                      .file("APPDATA/G/a.sav", "a")
                                      .file("APPDATA/Mods/m.dat", "m")
                                      .file("APPDATA/X/x", "x")
                                      .end()
                                      .bytes());
  auto scan = scanArchiveWith({reinterpret_cast<const uint8_t*>(tgz.data()), tgz.size()}, ctx, decls, false, {});
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(scan->planned.size(), 1u);
  EXPECT_TRUE(scan->planned.contains("APPDATA/G/a.sav"));
  EXPECT_EQ(scan->skipped, 1);
  // The skipped file is reported under the Linux token that lacks a root, not under the APPDATA of
  // its member name.
  EXPECT_EQ(scan->skippedRoots, std::vector<std::string>{"{INSTALL_DIR}"});
  EXPECT_EQ(scan->unmapped, std::vector<std::string>{"APPDATA/X/x"});
}

// An absolute name splits at "\" as much as at "/": a Linux restore makes
// folders of it, not one file named a\b.sav.
TEST(RestoreDest, AbsoluteNameSplitsAtBackslash) {
  saveContext ctx = linuxCtx();
  auto pats = compile(ctx, {"{HOME}/g/**"});
  // The name is rewritten to /home/p/g/a/b.sav before the root lookup, so HOME leaves the parts g,
  // a and b.sav.
  auto d = restoreDest(ctx, pats, "/home/p/g/a\\b.sav");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(*d);
  EXPECT_EQ((*d)->root.id, "HOME");
  EXPECT_EQ((*d)->rel, (std::vector<std::string>{"g", "a", "b.sav"}));
  EXPECT_EQ((*d)->dest, "/home/p/g/a/b.sav");
  // ".." pieces are looked for between both kinds of separator before any root is considered, so
  // the name is refused even though "\" is an ordinary file name character on Linux. The message
  // shows each "\" doubled because the name is quoted.
  auto up = restoreDest(ctx, pats, "/home/p/g\\..\\..\\x");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "save archive member \"/home/p/g\\\\..\\\\..\\\\x\" tries to leave its folder");
}

}  // namespace
}  // namespace kiv
