/*
 * Pins the exact results of the content fingerprint and of the name checks that decide whether a
 * save can be restored. The name tests run tables of input and expected message, so rewording a
 * message breaks them too. The tests share no state and touch no files.
 */
#include <gtest/gtest.h>

#include "saves/archive/fingerprint.h"
#include "saves/archive/names.h"

namespace kiv {
namespace {

TEST(ContentFP, KnownValueOrderAndDuplicates) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(contentFP({}), "");
  // A fixed digest catches a change in how names and hashes are combined, which comparing two
  // calls would miss.
  EXPECT_EQ(contentFP({{"APPDATA/G/a.sav", abc}}), "e932b9baa0b3c32b191f5cd3b702c73834c63c87f18cdadf8a50f8c684ab6aeb");
  std::vector<namedHash> one = {{"b", "2"}, {"a", "1"}};
  std::vector<namedHash> other = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(contentFP(one), contentFP(other));
  // Of several pairs with one name only the first after sorting counts.
  EXPECT_EQ(contentFP({{"a", "1"}, {"a", "9"}}), contentFP({{"a", "1"}}));
  EXPECT_NE(contentFP({{"a", "1"}}), contentFP({{"a", "2"}}));
  EXPECT_EQ(sha256Bytes("abc"), abc);
}

// The device name is what precedes the first dot, less trailing spaces: "aux .txt" gives "aux "
// and then AUX. Plain "aux " stops earlier, at the trailing-space check.
TEST(WindowsNameProblem, Cases) {
  struct Case {
    std::string part, want;
  } cases[] = {
      {"con.txt", "is a reserved Windows device name"},
      {"Lpt1", "is a reserved Windows device name"},
      {"aux ", "ends with a dot or space"},
      {"aux .txt", "is a reserved Windows device name"},
      {"name.", "ends with a dot or space"},
      {"a:b", "contains one of < > : \" | ? *"},
      {"what?", "contains one of < > : \" | ? *"},
      {"q\"", "contains one of < > : \" | ? *"},
      {"COM0", ""},
      {"console.txt", ""},
      {"nul1", ""},
      {"com9.log", "is a reserved Windows device name"},
      {"save.dat", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsNameProblem(c.part), c.want) << c.part;
}

// Dots are judged per whole part, so "..x" passes while ".." fails.
TEST(MemberNameProblem, Cases) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"APPDATA/G/a.sav", ""},
      {"APPDATA/G/\xff", "is not UTF-8"},
      {"APPDATA/G/a\tb", "contains a control character"},
      {"APPDATA/G/a\x7f", "contains a control character"},
      {"APPDATA/G\\a", "contains a backslash (\\)"},
      {"APPDATA/./a", "has a . or .. folder"},
      {"APPDATA/G/..", "has a . or .. folder"},
      {"APPDATA/..x/a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(memberNameProblem(c.name), c.want) << c.name;
}

TEST(FoldedTreeClash, FileThatIsAlsoAFolder) {
  // The second path records the folded folder ".../g/save" under index 1; path 0 folds to the same
  // string, giving (0, 1).
  auto clash = foldedTreeClash({"C:/Users/player/AppData/Roaming/G/save", "C:/Users/player/AppData/Roaming/G/SAVE/slot"});
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash->first, 0u);
  EXPECT_EQ(clash->second, 1u);
  EXPECT_FALSE(foldedTreeClash({"/a/b/c", "/a/b/d", "/a/B/e"}));
  // Unicode folding, and trailing slashes don't matter.
  EXPECT_TRUE(foldedTreeClash({"/r/\xc3\x89t\xc3\xa9/x", "/r/\xc3\xa9t\xc3\xa9/"}));
}

}  // namespace
}  // namespace kiv
