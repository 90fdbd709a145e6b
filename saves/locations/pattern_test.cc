/*
 * Checks the pattern code from the inside out: globMatch on single names, the split of a
 * declaration into parts, whole paths and folders against compiled patterns, and last the
 * validated list. Tables hold the chosen edge cases, and a random run compares globMatch with a
 * separate reference matcher. windowsCtx supplies just HOME and APPDATA, so any other token serves
 * as one without a root.
 */
#include "saves/locations/pattern.h"

#include <gtest/gtest.h>

#include <random>

#include "saves/locations/testing/glob_reference.h"

namespace kiv {
namespace {

using V = std::vector<std::string>;

TEST(GlobMatch, CodePointsAndFolding) {
  struct Case {
    std::string pat, name;
    bool fold, want;
  };
  // In "a*b*c" against "aXbYbZc" the second star starts after the first b and grows over YbZ until
  // c fits; without a final c it takes the whole rest in vain. The last row is the same kind of
  // failure, with the star retried at each letter.
  const std::vector<Case> cases = {
      {"s?ve*", "save", false, true},
      {"s?ve*", "sve", false, false},
      {"*", "", false, true},
      {"", "", false, true},
      {"", "a", false, false},
      {"a*b*c", "aXbYbZc", false, true},
      {"a*b*c", "aXbYbZ", false, false},
      {"*.sav", "A.SAV", true, true},
      {"*.sav", "A.SAV", false, false},
      {"É*", "éa", true, false},   // non-ASCII letters never fold
      {"?", "é", false, true},     // one code point, two bytes
      {"??", "é", false, false},
      {"?", "\xff", false, true},  // an invalid byte is one U+FFFD
      {"\uFFFD", "\xff", false, true},
      {"a?c", "a\xe2\x82" "c", false, false},  // a truncated sequence is two U+FFFD
      {"*x*", "ééxé", false, true},
      {".*", ".hidden", false, true},
      {"*", ".hidden", false, true},  // no special treatment of dots
      {"a**", "a", false, true},
      {"*a", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.pat, c.name, c.fold), c.want) << c.pat << " ~ " << c.name << " fold=" << c.fold;
  }
}

TEST(GlobMatch, AgreesWithReference) {
  // Short random texts over an alphabet that mixes wildcards, ASCII letters
  // of both cases, a two-byte letter and an invalid byte.
  const std::vector<std::string> alphabet = {"a", "A", "b", "*", "?", "é", "\xff"};
  // The fixed seed produces the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  auto text = [&](size_t maxLen) {
    std::string s;
    // The length counts pieces of the alphabet, not bytes: "é" adds two bytes, and n may be 0,
    // which covers empty patterns and names.
    for (size_t n = rng() % (maxLen + 1); n > 0; --n) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string p = text(7), n = text(9);
    // Names lose their "*" but keep "?", which is an ordinary character on the name side.
    std::erase(n, '*');
    bool fold = i % 2;
    // The assertion stops at the first disagreement and prints both texts, instead of going on
    // through the remaining rounds.
    ASSERT_EQ(globMatch(p, n, fold), reference::globReference(p, n, fold)) << p << " ~ " << n << " fold=" << fold;
  }
}

saveContext windowsCtx() {
  return saveContext{"windows", {{"HOME", R"(C:\Users\p)"}, {"APPDATA", R"(C:\Users\p\AppData\Roaming)"}},
                     pathFlavour::windows};
}

TEST(CompileSavePattern, Parts) {
  saveContext ctx = windowsCtx();
  struct Case {
    std::string decl;
    V lit, pre;
    bool star;
    V suf;
  };
  // The first wildcard decides where a plain part goes: save.dat has none before it and joins lit,
  // which leaves a literal pattern, while cloud after p* goes to pre, and d and e after "**" go to
  // suf.
  const std::vector<Case> cases = {
      {"{APPDATA}/MyGame/**", {"MyGame"}, {}, true, {}},
      {"{APPDATA}/MyGame/*.sav", {"MyGame"}, {"*.sav"}, false, {}},
      {"{APPDATA}/MyGame/save.dat", {"MyGame", "save.dat"}, {}, false, {}},
      {"{APPDATA}/MyGame/**/*.sav", {"MyGame"}, {}, true, {"*.sav"}},
      {"{APPDATA}/MyGame/p*/cloud/**", {"MyGame"}, {"p*", "cloud"}, true, {}},
      {"{APPDATA}/a/b/s?/c/**/d/e", {"a", "b"}, {"s?", "c"}, true, {"d", "e"}},
  };
  for (const auto& c : cases) {
    savePattern p = compileSavePattern(ctx, c.decl);
    EXPECT_EQ(p.src, c.decl);
    EXPECT_EQ(p.tok, "{APPDATA}");
    ASSERT_TRUE(p.root) << c.decl;
    EXPECT_EQ(p.root->id, "APPDATA");
    EXPECT_EQ(p.lit, c.lit) << c.decl;
    EXPECT_EQ(p.pre, c.pre) << c.decl;
    EXPECT_EQ(p.star, c.star) << c.decl;
    EXPECT_EQ(p.suf, c.suf) << c.decl;
    EXPECT_TRUE(p.ci);
  }
  // Only the lookup id is replaced; tok would still read {USERPROFILE}.
  EXPECT_EQ(compileSavePattern(ctx, "{USERPROFILE}/x/**").root->id, "HOME");
  EXPECT_EQ(compileSavePattern(ctx, "{APPDATA}/MyGame/**").base(), R"(C:\Users\p\AppData\Roaming\MyGame)");
  // This root already ends in a separator, and the joined path must not double it.
  saveContext slash{"windows", {{"APPDATA", R"(C:\)"}}, pathFlavour::windows};
  EXPECT_EQ(compileSavePattern(slash, "{APPDATA}/a/b/*").base(), R"(C:\a\b)");

  // The context has no INSTALL_DIR, so the pattern compiles without a root, and matches must
  // answer false before it calls base().
  savePattern install = compileSavePattern(ctx, "{INSTALL_DIR}/saves/**");
  EXPECT_FALSE(install.root);
  EXPECT_FALSE(install.matches(R"(C:\Users\p\saves\x)"));
  // The path looks like a Documents folder, but only roots listed in the context count.
  EXPECT_FALSE(compileSavePattern(ctx, "{DOCUMENTS}/x/**").matches(R"(C:\Users\p\Documents\x\y)"));
}

TEST(SavePattern, Matches) {
  const std::string A = R"(C:\Users\p\AppData\Roaming)";
  saveContext win = windowsCtx();
  // Roots and flavour are those of win, so the two expected columns differ by the case rule alone.
  // They do so in two rows, A.SAV and mygame\SAVE.DAT.
  saveContext lin{"linux", win.roots, pathFlavour::windows};
  struct Case {
    std::string decl, path;
    bool onWindows, onLinux;
  };
  const std::vector<Case> cases = {
      {"{APPDATA}/MyGame/**", A + R"(\MyGame\a.sav)", true, true},
      {"{APPDATA}/MyGame/**", A + R"(\MyGame\x\y\b.sav)", true, true},
      {"{APPDATA}/MyGame/**", A + R"(\MyGame)", false, false},
      {"{APPDATA}/MyGame/*.sav", A + R"(\MyGame\A.SAV)", true, false},
      {"{APPDATA}/MyGame/*.sav", A + R"(\MyGame\sub\a.sav)", false, false},
      {"{APPDATA}/MyGame/save.dat", A + R"(\MyGame\save.dat)", true, true},
      {"{APPDATA}/MyGame/save.dat", A + R"(\mygame\SAVE.DAT)", true, false},
      {"{APPDATA}/MyGame/save.dat", A + R"(\MyGame\save.dat\x)", false, false},
      {"{APPDATA}/MyGame/**/*.sav", A + R"(\MyGame\a.sav)", true, true},
      {"{APPDATA}/MyGame/**/*.sav", A + R"(\MyGame\x\a.sav)", true, true},
      {"{APPDATA}/MyGame/**/*.sav", A + R"(\MyGame\x\a.dat)", false, false},
      {"{APPDATA}/MyGame/p*/**/k/*.sav", A + R"(\MyGame\p1\k\a.sav)", true, true},
      {"{APPDATA}/MyGame/p*/**/k/*.sav", A + R"(\MyGame\k\a.sav)", false, false},
      {"{APPDATA}/MyGame/**", A + "\\MyGame\\bad\xff", false, false},
      {"{APPDATA}/MyGame/**", R"(C:\Users\p\MyGame\a)", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compileSavePattern(win, c.decl).matches(c.path), c.onWindows) << c.decl << " " << c.path;
    EXPECT_EQ(compileSavePattern(lin, c.decl).matches(c.path), c.onLinux) << c.decl << " " << c.path;
  }
}

TEST(SavePattern, ViableDir) {
  // Here pre is p*, cloud. One name is checked against p* alone, and of three names only the first
  // two are checked, since "**" accepts any folder below them.
  savePattern deep = compileSavePattern(windowsCtx(), "{APPDATA}/MyGame/p*/cloud/**");
  EXPECT_TRUE(deep.viableDir({"profile1"}));
  EXPECT_TRUE(deep.viableDir({"profile1", "cloud", "deep"}));
  EXPECT_FALSE(deep.viableDir({"other"}));
  EXPECT_FALSE(deep.viableDir({"profile1", "local"}));
  // With pre of size 2 and no "**", one name is below the limit and two names reach it.
  savePattern flat = compileSavePattern(windowsCtx(), "{APPDATA}/MyGame/*/*.sav");
  EXPECT_TRUE(flat.viableDir({"a"}));
  EXPECT_FALSE(flat.viableDir({"a", "b"}));  // files lie exactly two parts deep
}

TEST(SavePatterns, ValidatesTheContextsList) {
  saveContext ctx = windowsCtx();
  // An empty declaration fails validation, so the whole call fails and yields no patterns.
  auto bad = savePatterns(ctx, {{"windows", {""}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the app's save paths can't be used: save_paths.windows[0]: path is empty");
  // The added text wraps the cause instead of replacing it, so the savePathError can still be
  // found by type.
  ASSERT_NE(as<savePathError>(bad.error()), nullptr);

  // Only the context's own list counts.
  auto ok = savePatterns(ctx, {{"windows", {"{APPDATA}/a/**", "{HOME}/b"}}, {"linux", {"bad"}}});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].src, "{HOME}/b");
  // No list for windows is a success with no patterns, and the linux entry isn't used in its
  // place.
  auto none = savePatterns(ctx, {{"linux", {"{HOME}/x"}}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kiv
