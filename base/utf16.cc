#include "base/utf16.h"

#include "base/format.h"

namespace kiv {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// How many bytes a character that starts with lead takes, or 0 when lead
// starts none.
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// The number of bytes at the end of s that start a character and could
// still be completed by more bytes.
size_t unfinishedTail(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[s.size() - k]);
    if (isContinuation(c)) continue;
    size_t need = sequenceLength(c);
    return need > k ? k : 0;
  }
  return 0;
}

void appendUTF16(std::u16string& out, char32_t r) {
  if (r < 0x10000) {
    out += static_cast<char16_t>(r);
    return;
  }
  r -= 0x10000;
  out += static_cast<char16_t>(0xd800 + (r >> 10));
  out += static_cast<char16_t>(0xdc00 + (r & 0x3ff));
}

}  // namespace

std::u16string utf16Stream::convert(std::string_view piece) {
  std::string text = pending_;
  text.append(piece);
  size_t whole = text.size() - unfinishedTail(text);
  std::string_view s(text.data(), whole);
  std::u16string out;
  out.reserve(whole);
  for (size_t i = 0; i < s.size();) {
    size_t len;
    appendUTF16(out, decodeRune(s, i, len));
    i += len;
  }
  pending_ = text.substr(whole);
  return out;
}

}  // namespace kiv
