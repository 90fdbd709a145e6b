#include "saves/locations/pairing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "platform/fs.h"
#include "saves/locations/collect.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

TEST(Pairing, Rule) {
  struct Case {
    V windows, linux;
    std::string reason;  // "" = the lists pair
  } cases[] = {
      {{"{APPDATA}/DemoGame/**"}, {"{XDG_DATA_HOME}/demo-game/**"}, ""},
      {{"{DOCUMENTS}/My Games/Foo/*.sav"}, {"{XDG_DATA_HOME}/foo/saves/*.sav"}, ""},
      // One file: the folder is the base, the file name the glob.
      {{"{APPDATA}/G/save.dat", "{HOME}/G/p*/cloud/**"}, {"{HOME}/.g/save.dat", "{HOME}/.g/x/p*/cloud/**"}, ""},
      {{"{APPDATA}/G/save.dat"}, {"{HOME}/.g/other.dat"},
       "the globs at save_paths[0] differ (\"save.dat\" and \"other.dat\")"},
      // Globs compare byte for byte, though Windows matches *.SAV and *.sav alike.
      {{"{APPDATA}/G/**", "{APPDATA}/G/*.SAV"}, {"{HOME}/g/**", "{HOME}/g/*.sav"},
       "the globs at save_paths[1] differ (\"*.SAV\" and \"*.sav\")"},
      {{"{APPDATA}/G/**", "{DOCUMENTS}/G/**"}, {"{HOME}/g/**"}, "the pattern counts differ (2 windows, 1 linux)"},
      {{}, {"{HOME}/g/**"}, "the app declares no windows save paths"},
      {{"{APPDATA}/G/**"}, {}, "the app declares no linux save paths"},
      {{"{APPDATA}/G./**"}, {"{HOME}/g/**"}, "the windows save paths are not valid"},
      {{"{APPDATA}/G/**"}, {"{APPDATA}/g/**"}, "the linux save paths are not valid"},
  };
  for (const auto& c : cases) {
    savePathDecls decls;
    if (!c.windows.empty()) decls["windows"] = c.windows;
    if (!c.linux.empty()) decls["linux"] = c.linux;
    EXPECT_EQ(unpairedReason(decls), c.reason) << c.windows.size() << " " << c.linux.front();
  }
}

// The name a Windows client gives a file, from the Windows base of the pair
// and the file's parts below the Linux base.
TEST(Pairing, WindowsNames) {
  struct Case {
    windowsForm form;
    V below;
    std::string name;
  } cases[] = {
      {{"APPDATA", {"DemoGame"}}, {"slot1.sav"}, "APPDATA/DemoGame/slot1.sav"},
      {{"DOCUMENTS", {"My Games", "Foo"}}, {"a.sav"}, "DOCUMENTS/My Games/Foo/a.sav"},
      // Below the home folder, the deeper root's usual place names the file
      // by that root, in any case.
      {{"HOME", {"AppData", "Roaming", "DemoGame"}}, {"sub", "x"}, "APPDATA/DemoGame/sub/x"},
      {{"HOME", {"appdata", "local", "G"}}, {"x"}, "LOCALAPPDATA/G/x"},
      {{"HOME", {"Documents", "G"}}, {"x"}, "DOCUMENTS/G/x"},
      {{"HOME", {"Saved Games", "G"}}, {"x"}, "SAVED_GAMES/G/x"},
      // A base above the deeper root: the file's own path decides.
      {{"HOME", {"AppData"}}, {"Roaming", "G", "x"}, "APPDATA/G/x"},
      {{"HOME", {"AppData"}}, {"LocalLow", "G", "x"}, "HOME/AppData/LocalLow/G/x"},
      {{"HOME", {"AppData"}}, {"Roaming"}, "HOME/AppData/Roaming"},
      {{"HOME", {".g"}}, {"x"}, "HOME/.g/x"},
      {{"HOME", {"DocumentsOld"}}, {"x"}, "HOME/DocumentsOld/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsName(c.form, c.below), c.name) << c.name;
}

// Compiling a paired list gives each pattern its pair's Windows base;
// {USERPROFILE} is HOME, and a literal pattern's base is its folder.
TEST(Pairing, PatternsGetTheirPair) {
  saveContext linux{"linux", {{"HOME", "/home/p"}}, pathFlavour::posix};
  savePathDecls decls{{"windows", {"{USERPROFILE}/Saved Games/G/*.sav", "{APPDATA}/G/cfg.ini"}},
                      {"linux", {"{HOME}/.g/*.sav", "{HOME}/.g/cfg.ini"}}};
  auto pats = savePatterns(linux, decls);
  ASSERT_TRUE(pats) << pats.error().message();
  ASSERT_EQ(pats->size(), 2u);
  EXPECT_EQ((*pats)[0].windows, (windowsForm{"HOME", {"Saved Games", "G"}}));
  EXPECT_EQ((*pats)[1].windows, (windowsForm{"APPDATA", {"G"}}));
  EXPECT_EQ(storedName(linux, *pats, "/home/p/.g/cfg.ini"), "APPDATA/G/cfg.ini");
  EXPECT_EQ(storedName(linux, *pats, "/home/p/.g/a.sav"), "SAVED_GAMES/G/a.sav");
  // A file no pattern covers keeps its own name.
  EXPECT_EQ(storedName(linux, *pats, "/home/p/.g/other.txt"), "HOME/.g/other.txt");

  saveContext windows{"windows", {{"HOME", "C:\\Users\\p"}}, pathFlavour::windows};
  auto winPats = savePatterns(windows, decls);
  ASSERT_TRUE(winPats);
  EXPECT_FALSE((*winPats)[0].windows);
}

// Where a member lies below a Windows base: both spellings of the four
// deeper roots, folders folded as on Windows, root ids exact.
TEST(Pairing, BelowWindowsBase) {
  struct Case {
    windowsForm form;
    std::string member;
    std::optional<V> below;
  } cases[] = {
      {{"APPDATA", {"DemoGame"}}, "APPDATA/DemoGame/a/b.sav", V{"a", "b.sav"}},
      {{"APPDATA", {"DemoGame"}}, "HOME/AppData/Roaming/DemoGame/a.sav", V{"a.sav"}},
      {{"APPDATA", {"DemoGame"}}, "HOME/appdata/ROAMING/demogame/a.sav", V{"a.sav"}},
      {{"HOME", {"AppData", "Local", "G"}}, "LOCALAPPDATA/G/a.sav", V{"a.sav"}},
      {{"HOME", {"Saved Games", "G"}}, "SAVED_GAMES/G/a.sav", V{"a.sav"}},
      {{"DOCUMENTS", {"My Games", "Foo"}}, "HOME/Documents/My Games/Foo/x.sav", V{"x.sav"}},
      {{"HOME", {"AppData"}}, "APPDATA/G/x", V{"Roaming", "G", "x"}},
      {{"APPDATA", {"DemoGame"}}, "appdata/DemoGame/a.sav", std::nullopt},
      {{"APPDATA", {"DemoGame"}}, "LOCALAPPDATA/DemoGame/a.sav", std::nullopt},
      {{"APPDATA", {"DemoGame"}}, "APPDATA/DemoGame", std::nullopt},
      {{"APPDATA", {"DemoGame"}}, "APPDATA/DemoGameX/a", std::nullopt},
      {{"APPDATA", {"DemoGame"}}, "XDG_DATA_HOME/demo-game/a.sav", std::nullopt},
      {{"HOME", {".g"}}, "HOME/.g/x", V{"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(belowWindowsBase(c.form, c.member), c.below) << c.member;
}

// A Linux client of a paired app walks its own folders and names the files
// in the Windows form; unpaired, or as a Windows client, nothing changes.
TEST(Pairing, CollectsTheWindowsForm) {
  auto tmp = platform::makeTempDir("", "kiv-pairing-");
  ASSERT_TRUE(tmp) << tmp.error().message();
  std::string root = *platform::realPath(*tmp);
  auto file = [&](std::string_view rel) {
    std::string path = nativepath::join(root, rel);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  };
  file("home/.local/share/demo-game/slot1.sav");
  file("home/.local/share/demo-game/sub/slot2.sav");
  file("home/.local/share/foo/saves/a.sav");
  file("home/.local/share/foo/saves/skip.txt");
  saveContext linux{"linux",
                    {{"HOME", nativepath::join(root, "home")},
                     {"XDG_DATA_HOME", nativepath::join(root, "home/.local/share")}},
                    nativeFlavour};
  savePathDecls decls{
      {"windows", {"{HOME}/AppData/Roaming/DemoGame/**", "{DOCUMENTS}/My Games/Foo/*.sav"}},
      {"linux", {"{XDG_DATA_HOME}/demo-game/**", "{XDG_DATA_HOME}/foo/saves/*.sav"}},
  };
  auto names = [&](const savePathDecls& d) {
    auto files = collectFilesWith(d, linux, {});
    EXPECT_TRUE(files) << files.error().message();
    V out;
    for (const saveFile& f : *files) out.push_back(f.name);
    return out;
  };
  EXPECT_EQ(names(decls), (V{"APPDATA/DemoGame/slot1.sav", "APPDATA/DemoGame/sub/slot2.sav",
                             "DOCUMENTS/My Games/Foo/a.sav"}));
  savePathDecls unpaired = decls;
  unpaired["windows"].pop_back();
  EXPECT_EQ(names(unpaired), (V{"XDG_DATA_HOME/demo-game/slot1.sav", "XDG_DATA_HOME/demo-game/sub/slot2.sav",
                                "XDG_DATA_HOME/foo/saves/a.sav"}));

  // Two Windows folders that are one folder here: the first pattern that
  // reaches a file names it, once.
  savePathDecls twice{{"windows", {"{APPDATA}/G/**", "{DOCUMENTS}/G/**"}},
                      {"linux", {"{XDG_DATA_HOME}/foo/**", "{XDG_DATA_HOME}/foo/saves/**"}}};
  EXPECT_EQ(names(twice), (V{"APPDATA/G/saves/a.sav", "APPDATA/G/saves/skip.txt"}));

  saveContext windows = linux;
  windows.osKey = "windows";
  EXPECT_FALSE(speaksWindowsForm(windows, decls));
  fs::remove_all(root);
}

}  // namespace
}  // namespace kiv
