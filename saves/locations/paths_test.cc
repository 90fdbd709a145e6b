/*
 * Checks the text arithmetic on paths and the save-context functions that build on it. The inputs
 * are tables of paths paired with expected results, and no case touches the disk. Each path is
 * read in an explicitly named flavour, so the Windows cases give the same result on any host. The
 * cases move from splitting a path into root and parts, through prefix and name comparison, to
 * choosing a root, naming a file below it, building destination keys and recognising reserved
 * paths.
 */
#include "saves/locations/paths.h"

#include <gtest/gtest.h>

#include "saves/locations/context.h"
#include "saves/locations/reserved.h"

namespace kiv {
namespace {

using V = std::vector<std::string>;
constexpr auto W = pathFlavour::windows;
constexpr auto P = pathFlavour::posix;

// A backslash separates only in the Windows flavour: the posix case keeps a\b as one part. Windows
// roots come out with backslashes whichever slash was given, while ".." survives as an ordinary
// part because nothing is resolved here.
TEST(PathParts, WindowsAndPosix) {
  struct Case {
    pathFlavour f;
    std::string path, root;
    V parts;
  };
  const std::vector<Case> cases = {
      {W, R"(C:\Users\player\.\x)", R"(C:\)", {"Users", "player", "x"}},
      {W, "a/b", "", {"a", "b"}},
      {W, "C:x", "C:", {"x"}},
      {W, R"(C:/a//b\..\c\)", R"(C:\)", {"a", "b", "..", "c"}},
      {W, R"(\\server\share\dir)", R"(\\server\share\)", {"dir"}},
      {W, "//server/share/dir", R"(\\server\share\)", {"dir"}},
      {W, R"(\x)", R"(\)", {"x"}},
      {P, "/home/p/./a\\b", "/", {"home", "p", "a\\b"}},
      {P, "rel//x", "", {"rel", "x"}},
  };
  for (const auto& c : cases) {
    splitPath got = pathParts(c.path, c.f);
    EXPECT_EQ(got.root, c.root) << c.path;
    EXPECT_EQ(got.parts, c.parts) << c.path;
  }
}

// The first count is volume, separator and two parts, 1 + 1 + 2 = 4. C:Users has no separator
// after the volume, so it counts 1 + 1 = 2, and the posix path has a separator but no volume, 1 +
// 2 = 3.
TEST(PathParts, ComponentCount) {
  EXPECT_EQ(componentCount(R"(C:\Users\player)", W), 4u);
  EXPECT_EQ(componentCount("C:Users", W), 2u);
  EXPECT_EQ(componentCount("Users/player", W), 2u);
  EXPECT_EQ(componentCount("/home/player", P), 3u);
}

// An empty list and nullopt are different answers: equal paths leave an empty rest, while a prefix
// longer than the path, or one with another root, is no match at all.
TEST(StripPrefixCI, FoldingAndSeparators) {
  struct Case {
    std::string path, prefix;
    bool fold;
    std::optional<V> rest;
  };
  const std::vector<Case> cases = {
      {R"(C:\Users\Player\AppData)", "c:/users/player", true, V{"AppData"}},
      {R"(C:\Users\Player\AppData)", "c:/users/player", false, std::nullopt},
      {R"(C:\Users\Player)", R"(C:\Users\Player\)", false, V{}},
      {R"(C:\Users\.\Player\\x)", R"(C:\Users\Player)", false, V{"x"}},
      {R"(C:\Users\..\x)", R"(C:\Users\..)", false, V{"x"}},
      {R"(C:\Users)", R"(C:\Users\Player)", true, std::nullopt},
      {R"(D:\Users\x)", R"(C:\Users)", true, std::nullopt},
      {R"(Users\x)", R"(C:\Users)", true, std::nullopt},
      {R"(C:\É\x)", R"(C:\é)", true, std::nullopt},  // folding is ASCII only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripPrefixCI(c.path, c.prefix, c.fold, W), c.rest) << c.path << " / " << c.prefix;
  }
}

TEST(EqName, AsciiFoldingOnly) {
  EXPECT_TRUE(eqName("MyGame", "mygame", true));
  EXPECT_FALSE(eqName("MyGame", "mygame", false));
  EXPECT_FALSE(eqName("É", "é", true));
  EXPECT_FALSE(eqName("ab", "abc", true));
}

// HOME is a prefix of the other four roots, so a file below one of those lies under two roots at
// once and the choice between them is really exercised.
saveContext windowsPlayer() {
  return saveContext{
      "windows",
      {{"HOME", R"(C:\Users\player)"},
       {"APPDATA", R"(C:\Users\player\AppData\Roaming)"},
       {"LOCALAPPDATA", R"(C:\Users\player\AppData\Local)"},
       {"DOCUMENTS", R"(C:\Users\player\Documents)"},
       {"SAVED_GAMES", R"(C:\Users\player\Saved Games)"}},
      pathFlavour::windows};
}

TEST(SaveContext, DeepestRootAndArchiveName) {
  saveContext ctx = windowsPlayer();
  auto docs = ctx.deepestRoot(R"(C:\Users\player\Documents\My Games\x.sav)");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->root.id, "DOCUMENTS");
  EXPECT_EQ(docs->rest, (V{"My Games", "x.sav"}));
  auto home = ctx.deepestRoot(R"(C:\Users\player)");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->root.id, "HOME");
  EXPECT_TRUE(home->rest.empty());

  // On equal depth the later root wins.
  saveContext tie{"windows", {{"A", R"(C:\x)"}, {"B", R"(c:\X)"}}, pathFlavour::windows};
  // Both roots fold to the same folder and have the same depth, so only their order in the list
  // can decide.
  EXPECT_EQ(tie.deepestRoot(R"(C:\x\f)")->root.id, "B");

  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {R"(C:\Users\player\AppData\Roaming\MyGame\save1.sav)", "APPDATA/MyGame/save1.sav"},
      {R"(C:\Users\player\Documents\My Games\x.sav)", "DOCUMENTS/My Games/x.sav"},
      {R"(c:/users/PLAYER/appdata/roaming/MyGame/s.sav)", "APPDATA/MyGame/s.sav"},  // spelled as in path
      {R"(C:\Users\player\Saved Games\g\a)", "SAVED_GAMES/g/a"},
      {R"(C:\Users\player)", std::nullopt},                      // empty rest
      {R"(D:\Games\x.sav)", std::nullopt},                       // under no root
      {"C:\\Users\\player\\bad\xff\\x.sav", std::nullopt},       // not UTF-8
      {R"(C:\Users\player\AppData\..\x)", std::nullopt},        // ".." below every root
  };
  for (const auto& c : cases) EXPECT_EQ(ctx.archiveName(c.path), c.name) << c.path;

  // An INSTALL_DIR root is preferred even over a deeper one.
  saveContext install{"windows", {{"HOME", R"(C:\Users\p)"}, {"INSTALL_DIR", R"(C:\Users)"}},
                      pathFlavour::windows};
  // By depth alone HOME would win here and the name would be HOME/x.
  EXPECT_EQ(install.archiveName(R"(C:\Users\p\x)"), "INSTALL_DIR/p/x");
}

TEST(SaveContext, DestKey) {
  saveContext win = windowsPlayer();
  // Keeps the Windows flavour under the linux key, so the two spellings are still split at the
  // same separators and the inequality below comes from letter case.
  saveContext lin{"linux", {}, pathFlavour::windows};
  const std::string a = R"(C:\Users\Player\X.SAV)", b = "c:/users/player/x.sav";
  EXPECT_EQ(win.destKey(a), win.destKey(b));
  // The length is given because the expected key holds a NUL after the root, where a plain C
  // string would end: 4 bytes up to and including the NUL, then 18 for users/player/x.sav.
  EXPECT_EQ(win.destKey(a), std::string("c:\\\0users/player/x.sav", 22));
  EXPECT_NE(lin.destKey(a), lin.destKey(b));
  // Full Unicode lower-casing, unlike names.
  EXPECT_EQ(win.destKey(R"(C:\ÉTÉ\ΣΑΒ\Ǆ)"), win.destKey(R"(c:\été\σαβ\ǆ)"));
  // The dotted capital becomes a single i with no combining dot after it, and a byte that is not
  // valid UTF-8 passes through unchanged.
  EXPECT_EQ(unicodeLower("İ\xff"), "i\xff");
}

TEST(InReserved, FoldedFoldersTempFilesAndNotes) {
  const V reserved = {R"(C:\Users\player\AppData\Local\kiv\locks)"};
  struct Case {
    std::string path;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"(C:\Users\player\AppData\Local\kiv\locks\x)", true},
      {R"(C:\Users\player\AppData\Local\KIV\LOCKS\x)", true},
      {R"(C:\Users\player\AppData\Local\kiv\locks)", true},
      {R"(C:\Users\player\AppData\Local\kiv\locksmith\x)", false},
      {R"(D:\games\.kiv-1.tmp)", true},
      {R"(D:\games\.kiv-.tmp)", false},  // nine bytes
      {R"(D:\games\.kiv-1.tmp\x)", false},
      {R"(D:\games\.kiv-kept.json)", true},  // a kept copy's note, copied back by hand
      {R"(D:\games\.kiv-kept.json\x)", false},
  };
  // The index and the plain function answer the same question, so both run over one table and must
  // agree on every row.
  reservedIndex index(reserved, W);
  for (const auto& c : cases) {
    EXPECT_EQ(inReserved(c.path, reserved, W), c.want) << c.path;
    EXPECT_EQ(index.contains(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace kiv
