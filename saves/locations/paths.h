// The path arithmetic every cloud-save operation shares: a path's root and
// parts, name comparison with or without case folding, and prefix tests.
// All of it is pure text. Each function takes the path flavour it reads:
// the host's by default, the Windows one to work with Windows paths on any
// host.
//
// Case folding of names touches the 26 ASCII letters only, so "É" never
// equals "é"; destination keys (see saveContext::destKey) use full Unicode
// lower-casing instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/unicode_lower.h"

namespace kiv {

enum class pathFlavour { windows, posix };
inline constexpr pathFlavour nativeFlavour = kWindows ? pathFlavour::windows : pathFlavour::posix;

// The separator that joins parts in this flavour, and the test for any
// separator ("\" and "/" on Windows).
char separatorOf(pathFlavour f);
inline bool isSepOf(pathFlavour f, char c) { return c == '/' || (f == pathFlavour::windows && c == '\\'); }
bool isAbsOn(pathFlavour f, std::string_view p);
std::string cleanOn(pathFlavour f, std::string_view p);
std::string joinOn(pathFlavour f, std::string_view a, std::string_view b);
// p followed by each part, separated by the flavour's separator; no
// separator is doubled after a p that already ends in one. Not cleaned.
std::string appendParts(pathFlavour f, std::string_view p, const std::vector<std::string>& parts);
std::string appendPart(pathFlavour f, std::string_view p, std::string_view part);

struct splitPath {
  // The volume name ("C:", "\\server\share"; slashes spelled as
  // backslashes) followed by one separator when the rest starts with one.
  std::string root;
  // The non-empty pieces between separators, "." pieces dropped (".."
  // pieces stay).
  std::vector<std::string> parts;
};
// C:\Users\player\.\x gives root C:\ and parts Users, player, x; a/b gives
// root "" and parts a, b; C:x gives root C: and part x.
splitPath pathParts(std::string_view path, pathFlavour f = nativeFlavour);

// pathParts(path, f).root, and in restAt (when given) the offset where the
// parts begin.
std::string rootText(std::string_view path, pathFlavour f = nativeFlavour, size_t* restAt = nullptr);

// Byte equality, or equality after ASCII folding when fold is set.
bool eqName(std::string_view a, std::string_view b, bool fold);

// The parts of path after prefix, when the roots are equal and every part
// of prefix equals path's part at the same position (by eqName). Separators,
// repeated separators and "." pieces never matter; ".." is compared as a
// name. nullopt when prefix is not a prefix of path.
std::optional<std::vector<std::string>> stripPrefixCI(std::string_view path, std::string_view prefix,
                                                      bool fold, pathFlavour f = nativeFlavour);

// The same test without building the rest: the byte offset in path where
// the parts after prefix begin (path.size() when there are none), or
// nullopt. The rest is read with forEachPart from that offset.
std::optional<size_t> prefixEnd(std::string_view path, std::string_view prefix, bool fold,
                                pathFlavour f = nativeFlavour);

// Calls fn(part) for each non-empty, non-"." piece of text between
// separators (no root handling: give it the text after the root, or a
// prefixEnd offset); stops early when fn returns false.
template <class Fn>
void forEachPart(std::string_view text, pathFlavour f, Fn&& fn) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSepOf(f, text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSepOf(f, text[i])) ++i;
    std::string_view piece = text.substr(start, i - start);
    if (!piece.empty() && piece != "." && !fn(piece)) return;
  }
}

// The number of parts, plus one for a volume name, plus one for the
// separator after it. C:\Users\player counts 4.
size_t componentCount(std::string_view path, pathFlavour f = nativeFlavour);

}  // namespace kiv
