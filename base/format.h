// Message formatting with the verbs used by every message of the program:
//   %s  text unchanged (an error's message; a number in decimal)
//   %d  decimal integer
//   %v  default form: text, decimal, "true"/"false", an error's message
//   %q  double-quoted text with backslash escapes (\" \\ \n \t \x.. ...);
//       bytes that are not UTF-8 are written as \x..
//   %x  lowercase hexadecimal: of an integer, or of every byte of a text or
//       byte array (so a SHA-256 gives 64 digits)
//   %w  an error's message; errorf keeps that error as the cause
//   %f  floating point (precision as given, default 6)
//   %%  a percent sign
// Flags "-" (left-justify) and "0" (zero pad), a width and a precision may
// stand between % and the verb, e.g. "%02x", "%-10s", "%.1f".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace kiv {

// One argument of sprintf, captured by view: it must not outlive the call.
struct FmtArg {
  enum Kind { kText, kInt, kUint, kBool, kFloat, kError, kBytes } kind;
  std::string_view text;  // kText, kBytes
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  const Error* err = nullptr;

  FmtArg(std::string_view s) : kind(kText), text(s) {}
  FmtArg(const std::string& s) : kind(kText), text(s) {}
  FmtArg(const char* s) : kind(kText), text(s ? s : "") {}
  FmtArg(char* s) : kind(kText), text(s ? s : "") {}
  FmtArg(bool v) : kind(kBool), b(v) {}
  FmtArg(const Error& e) : kind(kError), err(&e) {}
  FmtArg(double v) : kind(kFloat), f(v) {}
  FmtArg(float v) : kind(kFloat), f(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  FmtArg(T v) : kind(kInt), i(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  FmtArg(T v) : kind(kUint), u(v) {}
  template <size_t N>
  FmtArg(const std::array<uint8_t, N>& a)
      : kind(kBytes), text(reinterpret_cast<const char*>(a.data()), N) {}
  FmtArg(std::span<const uint8_t> a)
      : kind(kBytes), text(reinterpret_cast<const char*>(a.data()), a.size()) {}
  FmtArg(const std::vector<uint8_t>& a)
      : kind(kBytes), text(reinterpret_cast<const char*>(a.data()), a.size()) {}
};

std::string vsprintf(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return vsprintf(format, std::span<const FmtArg>(list, sizeof...(A)));
}

// An error with the formatted message. When an argument is formatted with
// %w, the result wraps that error (is() and as<>() see through it).
Error verrorf(std::string_view format, std::span<const FmtArg> args);

template <class... A>
Error errorf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return verrorf(format, std::span<const FmtArg>(list, sizeof...(A)));
}

// Go-style double-quoted text (what %q prints).
std::string quote(std::string_view s);

// Text from outside (a server's message, an answer's body) as it may reach
// the terminal, within a line of this program's own: every secret given to
// hideSecret replaced by kHiddenMark, then what is not printable escaped as
// %q escapes it (a line break as \n, an escape character as \x1b, a byte
// that is not UTF-8 as \x..). Quotes and backslashes stay as they are.
std::string shownText(std::string_view text);
// Adds a secret that shownText hides wherever it appears: the tokens this
// process holds. Secrets shorter than kMinHiddenSecret bytes are not
// hidden; they would turn ordinary words into marks.
void hideSecret(std::string_view secret);
inline constexpr std::string_view kHiddenMark = "[token]";
inline constexpr size_t kMinHiddenSecret = 8;

// Lowercase hexadecimal digits of every byte.
std::string hexBytes(std::string_view bytes);
template <size_t N>
std::string hexBytes(const std::array<uint8_t, N>& a) {
  return hexBytes(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len.
// An invalid or truncated sequence yields U+FFFD with len 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& len);
// Appends the UTF-8 form of a code point.
void appendRune(std::string& out, char32_t r);
bool validUTF8(std::string_view s);

// True for the code points that count as white space (the ASCII ones, NEL,
// no-break space and the other Unicode spaces and separators).
bool isSpaceRune(char32_t r);
// s without the white space at either end.
std::string_view trimWhiteSpace(std::string_view s);

// ASCII-only case and space rules, for protocol text (URL schemes and host
// names, header names, file extensions) and Windows path comparison, where
// other letters must not fold: A-Z become a-z, every other byte stays.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
std::string asciiLower(std::string_view s);
// a and b are equal but for the case of ASCII letters.
bool equalFoldASCII(std::string_view a, std::string_view b);
// s without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trimASCIISpace(std::string_view s);

}  // namespace kiv
