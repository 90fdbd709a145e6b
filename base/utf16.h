// UTF-8 text written in pieces, converted to UTF-16 for the Windows
// console's wide calls.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// Converts a stream of UTF-8 pieces to UTF-16. A character whose bytes are
// cut by the end of one piece is held back and comes out whole with the
// next piece, so that a writer that splits its text anywhere still shows
// every character. A byte sequence that is not UTF-8 becomes U+FFFD, one
// for each byte that cannot start or continue a character.
class utf16Stream {
 public:
  // The UTF-16 form of what pending bytes and piece hold, up to the last
  // whole character; the start of a character left unfinished is kept.
  std::u16string convert(std::string_view piece);

  // The bytes held back, at most 3.
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
};

}  // namespace kiv
