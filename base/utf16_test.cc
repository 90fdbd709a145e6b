#include "base/utf16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(UTF16Stream, CharactersSplitAcrossPiecesComeOutWhole) {
  struct Case {
    std::vector<std::string> pieces;
    std::u16string want;
    std::string pending;
  } cases[] = {
      {{"plain ascii\n"}, u"plain ascii\n", ""},
      {{"caf\xC3\xA9 \xE2\x80\xA6 \xE2\x80\x94 \xE2\x9A\xA0 \xE2\x86\x92"}, u"café … — ⚠ →", ""},
      // Every split of a two-, three- and four-byte character.
      {{"\xC3", "\xA9"}, u"é", ""},
      {{"a\xE2", "\x80\xA6"}, u"a…", ""},
      {{"\xE2\x80", "\xA6z"}, u"…z", ""},
      {{"\xF0\x9F", "\x8E", "\xAE!"}, u"\U0001F3AE!", ""},
      {{"\xF0", "", "\x9F\x8E\xAE"}, u"\U0001F3AE", ""},
      // An unfinished character at the end waits for the next piece.
      {{"ok \xE2\x80"}, u"ok ", "\xE2\x80"},
      // Bytes that are not UTF-8 are not held back.
      {{"x\xFF", "\x80y"}, u"x\uFFFD\uFFFDy", ""},
      {{"\xE2\x80", "A"}, u"\uFFFD\uFFFDA", ""},
      {{"\xC0\xAF"}, u"\uFFFD\uFFFD", ""},
      {{"\xED\xA0\x80"}, u"\uFFFD\uFFFD\uFFFD", ""},  // a surrogate's code
  };
  for (const auto& c : cases) {
    utf16Stream s;
    std::u16string got;
    for (const auto& p : c.pieces) got += s.convert(p);
    EXPECT_EQ(got, c.want) << c.pieces.size() << " pieces, first " << c.pieces[0];
    EXPECT_EQ(s.pending(), c.pending);
  }
}

}  // namespace
}  // namespace kiv
