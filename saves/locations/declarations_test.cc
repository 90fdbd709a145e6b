/*
 * Fixes the exact texts and the order of the declaration checks, mostly through tables of cases.
 * Because a call reports one fault, some inputs carry several to show which one wins, and others
 * sit on either side of a limit. An empty expected text stands for success. Nothing here reads
 * files or the environment, so the windows and linux rules are both tested on whichever system
 * runs the tests.
 */
#include "saves/locations/declarations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The OS is part of each case because some rules differ: {HOME}/a:b is refused for windows and
// valid for linux.
struct ReasonCase {
  std::string os;
  std::string path;
  std::string reason;  // "" = valid
};

TEST(SavePathReason, ChecksInOrder) {
  // "{APPDATA}/" is 10 bytes; pad the rest with a name of the right length.
  std::string at512 = "{APPDATA}/" + repeat("a", 502);
  // One byte more gives 10 + 503 = 513, the shortest length that is refused.
  std::string at513 = "{APPDATA}/" + repeat("a", 503);
  // The token is a part too: 1 + 15 = 16 is still allowed, and 1 + 16 = 17 below is not.
  std::string parts16 = "{APPDATA}" + repeat("/a", 15);
  std::string parts17 = "{APPDATA}" + repeat("/a", 16);
  // The common start of the message; the cases append the example of their OS, which differs
  // between windows and linux.
  const std::string example = "path must start with a token followed by /, e.g. ";
  // The part of the message after the token, so a case puts its own token in front.
  const std::string plain =
      " must be a plain name, without * or ? (kiv starts searching from that folder)";
  // Several inputs break two rules and so fix the order. A leading tab is reported as a control
  // character, not a space; "{APPDATA}/" fails for its ending, not for the missing folder name. In
  // the wildcard pair the first name has 8 wildcards and the second adds a ninth.
  const std::vector<ReasonCase> cases = {
      {"windows", "", "path is empty"},
      {"windows", at512, ""},
      {"windows", at513, "path is longer than 512 bytes"},
      {"windows", "\t{APPDATA}/Game", "path contains a control character"},
      {"windows", "{APPDATA}/Ga\x7f" "me", "path contains a control character"},
      {"windows", "{APPDATA}/Game\u00a0", "path must not start or end with a space"},
      {"windows", " {APPDATA}/Game", "path must not start or end with a space"},
      {"linux", "\u3000{HOME}/Game", "path must not start or end with a space"},
      {"linux", "{HOME}/Game\xff", ""},  // an undecodable last byte is no space
      {"windows", "{APPDATA}/Game\\Saves", "use / to separate folders, not \\"},
      {"linux", "{HOME}/Game\\Saves", "use / to separate folders, not \\"},
      {"linux", "{HOME}/Game[1]", "[ and ] are not allowed"},
      {"windows", "{APPDATA}/", "path must not end with /"},
      {"windows", parts16, ""},
      {"windows", parts17, "path has more than 16 parts"},
      {"windows", "APPDATA/Game", example + "{APPDATA}/MyGame/**"},
      {"linux", "HOME/Game", example + "{XDG_DATA_HOME}/mygame/**"},
      {"windows", "{}/Game", "{} is not a Windows token"},
      {"windows", "{A{B}/Game", example + "{APPDATA}/MyGame/**"},
      {"windows", "{appdata}/Game", "{appdata} is not a Windows token"},
      {"linux", "{APPDATA}/Game", "{APPDATA} is not a Linux token"},
      {"windows", "{USERPROFILE}/Game", ""},
      {"linux", "{USERPROFILE}/Game", "{USERPROFILE} is not a Linux token"},
      {"windows", "{APPDATA}", "add a folder name after {APPDATA}"},
      {"windows", "{APPDATA}//Game", "path contains an empty part (//)"},
      {"windows", "{APPDATA}/Game/../x", ". and .. are not allowed"},
      {"windows", "{APPDATA}/./x", ". and .. are not allowed"},
      {"windows", "{APPDATA}/Game/{x}", "{ and } are only allowed in the leading token"},
      {"windows", "{HOME}/a:b", "windows file names can't contain < > : \" | \\"},
      {"linux", "{HOME}/a:b", ""},
      {"windows", "{HOME}/a|b", "windows file names can't contain < > : \" | \\"},
      {"windows", "{APPDATA}/Game./x", "windows file names can't end with a dot or space"},
      {"windows", "{APPDATA}/Game /x", "windows file names can't end with a dot or space"},
      {"linux", "{HOME}/Game./x", ""},
      {"linux", "{HOME}/Game /x", ""},
      {"windows", "{APPDATA}/*/save", "the folder right after {APPDATA}" + plain},
      {"windows", "{APPDATA}/**", "the folder right after {APPDATA}" + plain},
      {"windows", "{APPDATA}/Game/**", ""},
      {"windows", "{APPDATA}/Game/**/slot?.sav", ""},
      {"windows", "{APPDATA}/Game/**/x/**", "** may appear only once"},
      {"windows", "{APPDATA}/Game/a**", "** must be a whole part, like a/**/b"},
      {"windows", "{APPDATA}/Game/a*b?c*d?e*f?g*h?", ""},
      {"windows", "{APPDATA}/Game/a*b?c*d?e*f?g*h?i*", "at most 8 wildcards per part"},
      // The first failing part decides, even when a later one fails earlier checks.
      {"windows", "{APPDATA}/Game/a**/", "path must not end with /"},
      {"windows", "{APPDATA}/Game/a**//x", "** must be a whole part, like a/**/b"},
  };
  for (const auto& c : cases) {
    // The OS and path are printed on failure, since the reason alone doesn't tell which row
    // failed.
    EXPECT_EQ(savePathReason(c.os, c.path), c.reason) << c.os << " " << c.path;
  }
}

TEST(ValidateSavePathList, ReportsFieldsAndText) {
  struct Case {
    std::string os;
    std::vector<std::string> paths;
    std::string text;  // "" = no error
    // Compared only when text is set; the 0 in the successful rows has no meaning.
    int64_t index;
  };
  // The number in each name keeps the paths distinct; otherwise the duplicate check would fail at
  // index 1, long before the limit.
  std::vector<std::string> valid33;
  for (int i = 0; i < 33; ++i) valid33.push_back("{APPDATA}/Game" + std::to_string(i) + "/**");
  // Exactly at the limit. Together with valid33 it shows that the entry at index 32 is the first
  // one refused.
  std::vector<std::string> valid32(valid33.begin(), valid33.begin() + 32);
  // macos fails before its list is read, hence index -1. The Game and GAME pair appears under both
  // keys: a duplicate on windows, two separate paths on linux. A duplicate is reported at its
  // second place, so index 2 in the linux row with three paths.
  const std::vector<Case> cases = {
      {"macos", {"{HOME}/x"}, "save_paths.macos: cloud saves are only supported on windows and linux", -1},
      {"windows", {}, "", 0},
      {"windows", {"{APPDATA}/a/**", ""}, "save_paths.windows[1]: path is empty", 1},
      {"windows", {"{APPDATA}/a", "{APPDATA}/b", "{APPDATA}//c"},
       "save_paths.windows[2]: path contains an empty part (//)", 2},
      {"windows", {"{APPDATA}/Game/**", "{APPDATA}/GAME/**"},
       "save_paths.windows[1]: this path is already listed (Windows paths ignore upper/lower case)", 1},
      {"linux", {"{HOME}/Game/**", "{HOME}/GAME/**"}, "", 0},
      {"linux", {"{HOME}/Game/**", "{HOME}/x", "{HOME}/Game/**"},
       "save_paths.linux[2]: this path is already listed", 2},
      // Folding is ASCII only: these two differ on Windows too.
      {"windows", {"{APPDATA}/É", "{APPDATA}/é"}, "", 0},
      {"windows", valid32, "", 0},
      {"windows", valid33, "save_paths.windows[32]: at most 32 paths per OS", 32},
  };
  for (const auto& c : cases) {
    Error err = validateSavePathList(c.os, c.paths);
    // Also covers success: an Error that holds nothing is expected to have an empty message.
    EXPECT_EQ(err.message(), c.text) << c.os;
    if (c.text.empty()) continue;
    // Looks past the text at the typed error, so code that reads os and index instead of parsing
    // the message is covered as well.
    const auto* rec = as<savePathError>(err);
    // Has to be an ASSERT, because the next lines dereference rec.
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->os, c.os);
    EXPECT_EQ(rec->index, c.index);
  }
}

TEST(DecodeSavePaths, Shapes) {
  const std::string shape = "save_paths must be an object of windows/linux path lists; send {} to clear";
  struct Case {
    std::string raw;
    std::string err;
    savePathDecls want;
  };
  // Blank input is a valid empty object, but a bare null is an error with its own text. Inside the
  // object a null list is fine and leaves its key with no paths. The beos row shows that unknown
  // keys and unchecked paths survive decoding. Broken JSON gets the same text as a wrong type.
  const std::vector<Case> cases = {
      {"", "", {}},
      {" \n\t ", "", {}},
      {"null", "save_paths must be an object, not null", {}},
      {"  null\n", "save_paths must be an object, not null", {}},
      {"{}", "", {}},
      {R"({"windows":["{APPDATA}/MyGame/**"],"linux":["{XDG_DATA_HOME}/mygame/**"]})", "",
       {{"windows", {"{APPDATA}/MyGame/**"}}, {"linux", {"{XDG_DATA_HOME}/mygame/**"}}}},
      {R"({"windows":null,"beos":["x"]})", "", {{"windows", {}}, {"beos", {"x"}}}},
      {R"(["{APPDATA}/x"])", shape, {}},
      {R"({"windows":"{APPDATA}/x"})", shape, {}},
      {R"({"windows":[1]})", shape, {}},
      {R"({"windows":[null]})", shape, {}},
      {R"({"windows":[)", shape, {}},
      {"\"text\"", shape, {}},
  };
  for (const auto& c : cases) {
    auto got = decodeSavePaths(c.raw);
    if (!c.err.empty()) {
      // Stops the test if decoding succeeded, as error() below needs a failed result.
      ASSERT_FALSE(got) << c.raw;
      EXPECT_EQ(got.error().message(), c.err) << c.raw;
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() isn't called on a
    // good result.
    ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

TEST(ValidateSavePaths, OrderOfLists) {
  EXPECT_EQ(validateSavePaths(std::nullopt).message(), "save_paths must be an object, not null");
  // An object without keys is valid and differs from nullopt, which stands for null.
  EXPECT_FALSE(validateSavePaths(savePathDecls{}));

  // Unsupported keys are reported only after both lists passed, smallest first.
  savePathDecls extra = {{"windows", {"{APPDATA}/MyGame/**"}}, {"macos", {"x"}}, {"beos", {"y"}}};
  // Both macos and beos are unsupported; beos comes first in byte order and is the one reported.
  Error err = validateSavePaths(extra);
  EXPECT_EQ(err.message(), "save_paths.beos: cloud saves are only supported on windows and linux");
  ASSERT_NE(as<savePathError>(err), nullptr);
  // The key itself is at fault, so there is no position in a list.
  EXPECT_EQ(as<savePathError>(err)->index, -1);

  // beos sorts before linux, yet the linux fault is reported, because both supported lists are
  // checked before any other key. The windows list is valid here and lets the check reach linux.
  savePathDecls badLinux = {{"linux", {"{APPDATA}/x"}}, {"beos", {"y"}}, {"windows", {"{HOME}/a"}}};
  EXPECT_EQ(validateSavePaths(badLinux).message(), "save_paths.linux[0]: {APPDATA} is not a Linux token");

  // Both lists are faulty. linux comes first in the map, but windows is checked first and its
  // error is returned.
  savePathDecls badBoth = {{"linux", {""}}, {"windows", {"{HOME}"}}};
  EXPECT_EQ(validateSavePaths(badBoth).message(), "save_paths.windows[0]: add a folder name after {HOME}");
}

}  // namespace
}  // namespace kiv
