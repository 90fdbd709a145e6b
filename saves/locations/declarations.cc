/*
 * Decodes save path lists from JSON and validates them, stopping at the first fault and describing
 * it in words. decodeSavePaths checks only the JSON shape; validateSavePaths passes each OS's list
 * to validateSavePathList, which asks savePathReason about each path and adds the position.
 * savePathReason checks the path as a whole before it splits it and gives the parts after the
 * token to partReason, and later checks rely on earlier ones having passed. The token table also
 * decides which OS keys are supported.
 */
#include "saves/locations/declarations.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/json.h"

namespace kiv {
namespace {

const std::string kUnsupportedOS = "cloud saves are only supported on windows and linux";

// The characters that count as a space at either end of a path. Tab and the
// other controls are refused earlier as control characters.
bool isEdgeSpace(char32_t r) {
  switch (r) {
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The first code point of s, or U+FFFD (with ok false) when it doesn't decode.
char32_t firstRune(std::string_view s, bool& ok) {
  size_t len;
  // A byte that doesn't decode gives U+FFFD with length 1, while a real U+FFFD takes three bytes,
  // so the length tells them apart. s must not be empty, because s[0] is read.
  char32_t r = decodeRune(s, 0, len);
  ok = !(r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[0]) >= 0x80);
  return r;
}

// The last code point of s: the one sequence that ends exactly at the end.
char32_t lastRune(std::string_view s, bool& ok) {
  ok = false;
  // UTF-8 uses at most four bytes, so the last one to four are tried as a start, and only a
  // sequence of exactly k bytes counts. For a name ending in U+00A0 (C2 A0), k = 1 sees a lone A0
  // and fails, then k = 2 decodes both bytes. With a final FF no k fits and ok stays false.
  for (size_t k = 1; k <= 4 && k <= s.size(); ++k) {
    size_t len;
    char32_t r = decodeRune(s, s.size() - k, len);
    bool valid = !(r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[s.size() - k]) >= 0x80);
    if (valid && len == k) {
      ok = true;
      return r;
    }
  }
  return 0xFFFD;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// Keeps empty parts, so "a//b" gives "a", "" and "b" and partReason can report the gap. There is
// at least one part even for an empty path. The views point into path, which must outlive them.
std::vector<std::string_view> splitSlash(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Tests the shape only: "{}" passes here and is refused later as an unknown token, while "{A{B}"
// fails on its inner brace.
bool isTokenShape(std::string_view part) {
  if (part.size() < 2 || part.front() != '{' || part.back() != '}') return false;
  std::string_view inner = part.substr(1, part.size() - 2);
  return inner.find_first_of("{}") == std::string_view::npos;
}

// The reason a part after the token is refused, or "". sawStar carries the
// "**" seen so far across the parts of one path.
std::string partReason(bool windows, size_t position, std::string_view token, std::string_view part,
                       bool& sawStar) {
  // Must come first: part.back() below needs a part that isn't empty.
  if (part.empty()) return "path contains an empty part (//)";
  if (part == "." || part == "..") return ". and .. are not allowed";
  if (part.find_first_of("{}") != std::string_view::npos) return "{ and } are only allowed in the leading token";
  if (windows) {
    if (part.find_first_of("<>:\"|\\") != std::string_view::npos) {
      return "windows file names can't contain < > : \" | \\";
    }
    if (part.back() == '.' || part.back() == ' ') return "windows file names can't end with a dot or space";
  }
  if (position == 0 && part.find_first_of("*?") != std::string_view::npos) {
    return "the folder right after " + std::string(token) +
           " must be a plain name, without * or ? (kiv starts searching from that folder)";
  }
  if (part == "**") {
    if (sawStar) return "** may appear only once";
    sawStar = true;
    return "";
  }
  if (contains(part, "**")) return "** must be a whole part, like a/**/b";
  // "*" and "?" share one limit: a*b?c*d?e*f?g*h? has four of each, 8 in all, and passes; one more
  // is refused.
  size_t wildcards = std::count(part.begin(), part.end(), '*') + std::count(part.begin(), part.end(), '?');
  if (wildcards > maxWildcardsPerPart) return sprintf("at most %d wildcards per part", maxWildcardsPerPart);
  return "";
}

}  // namespace

const std::map<std::string, std::vector<std::string>, std::less<>>& saveTokens() {
  // Built on the first call and shared from then on. std::less<> lets find and contains take a
  // string_view without building a string.
  static const std::map<std::string, std::vector<std::string>, std::less<>> tokens = {
      {"windows",
       {"{HOME}", "{USERPROFILE}", "{APPDATA}", "{LOCALAPPDATA}", "{DOCUMENTS}", "{SAVED_GAMES}", "{INSTALL_DIR}"}},
      {"linux", {"{HOME}", "{XDG_CONFIG_HOME}", "{XDG_DATA_HOME}", "{INSTALL_DIR}"}},
  };
  return tokens;
}

const std::map<std::string, std::string, std::less<>>& saveTokenExamples() {
  static const std::map<std::string, std::string, std::less<>> examples = {
      {"windows", "{APPDATA}/MyGame/**"},
      {"linux", "{XDG_DATA_HOME}/mygame/**"},
  };
  return examples;
}

bool supportedSaveOS(std::string_view os) { return saveTokens().contains(os); }

std::string savePathError::message() const {
  if (index < 0) return sprintf("save_paths.%s: %s", os, reason);
  return sprintf("save_paths.%s[%d]: %s", os, index, reason);
}

// The first failing check decides the text, so reordering the checks changes what a publisher
// reads. The empty test leads because the checks below read the first and last byte.
std::string savePathReason(std::string_view os, std::string_view path) {
  if (path.empty()) return "path is empty";
  if (path.size() > maxSavePathBytes) return sprintf("path is longer than %d bytes", maxSavePathBytes);
  for (char c : path) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, refusing
    // every name outside ASCII.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return "path contains a control character";
  }
  bool okFirst, okLast;
  char32_t first = firstRune(path, okFirst);
  char32_t last = lastRune(path, okLast);
  // An end that doesn't decode is not taken for a space.
  if ((okFirst && isEdgeSpace(first)) || (okLast && isEdgeSpace(last))) {
    return "path must not start or end with a space";
  }
  if (contains(path, "\\")) return "use / to separate folders, not \\";
  if (path.find_first_of("[]") != std::string_view::npos) return "[ and ] are not allowed";
  if (path.back() == '/') return "path must not end with /";

  // A trailing "/" has been refused by now, so an empty part after the token can only come from
  // "//".
  std::vector<std::string_view> parts = splitSlash(path);
  // The token counts, so 16 parts are the token and 15 names.
  if (parts.size() > maxSavePathParts) return sprintf("path has more than %d parts", maxSavePathParts);
  std::string_view token = parts[0];
  // A wrong shape, like APPDATA/Game, gets the example; a well-shaped but unknown token, like
  // {appdata}, is named in the next check, which compares case exactly.
  if (!isTokenShape(token)) {
    auto example = saveTokenExamples().find(os);
    return "path must start with a token followed by /, e.g. " +
           (example != saveTokenExamples().end() ? example->second : std::string());
  }
  auto tokens = saveTokens().find(os);
  if (tokens == saveTokens().end() ||
      std::find(tokens->second.begin(), tokens->second.end(), token) == tokens->second.end()) {
    return sprintf("%s is not a %s token", token, os == "windows" ? "Windows" : "Linux");
  }
  // The loop below starts at part 1, so it would accept a lone token without looking at anything.
  if (parts.size() == 1) return "add a folder name after " + std::string(token);

  bool windows = os == "windows";
  bool sawStar = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string reason = partReason(windows, i - 1, token, parts[i], sawStar);
    if (!reason.empty()) return reason;
  }
  return "";
}

Error validateSavePathList(std::string_view os, const std::vector<std::string>& paths) {
  if (!supportedSaveOS(os)) return makeError(savePathError(std::string(os), -1, kUnsupportedOS));
  bool windows = os == "windows";
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto index = static_cast<int64_t>(i);
    // Checked before the path itself, so a 33rd entry is reported at index 32 whatever it holds,
    // unless an earlier path already failed.
    if (i >= maxSavePathsPerOS) {
      return makeError(savePathError(std::string(os), index, sprintf("at most %d paths per OS", maxSavePathsPerOS)));
    }
    std::string reason = savePathReason(os, paths[i]);
    if (!reason.empty()) return makeError(savePathError(std::string(os), index, std::move(reason)));
    // Only the lookup key is folded, and only for ASCII letters; the declared spelling stays as it
    // is. Equal text is what counts, so two different patterns that cover the same files both
    // pass.
    std::string key = windows ? asciiLower(paths[i]) : paths[i];
    if (!seen.insert(std::move(key)).second) {
      return makeError(savePathError(std::string(os), index,
                                     windows ? "this path is already listed (Windows paths ignore upper/lower case)"
                                             : "this path is already listed"));
    }
  }
  return {};
}

Result<savePathDecls> decodeSavePaths(std::string_view raw) {
  std::string_view trimmed = trimWhiteSpace(raw);
  if (trimmed.empty()) return savePathDecls{};
  // Caught before parsing, as null would otherwise get the general shape message.
  if (trimmed == "null") return fail(newError("save_paths must be an object, not null"));

  const Error shapeError =
      newError("save_paths must be an object of windows/linux path lists; send {} to clear");
  auto parsed = parseJson(raw);
  if (!parsed || !parsed->is_object()) return fail(shapeError);
  savePathDecls decls;
  for (const auto& [key, value] : parsed->items()) {
    if (value.is_null()) {
      // Creates an empty list, so the key stays present and an unsupported one can still be
      // reported by validateSavePaths.
      decls[key];
      continue;
    }
    if (!value.is_array()) return fail(shapeError);
    std::vector<std::string> paths;
    paths.reserve(value.size());
    for (const auto& path : value) {
      if (!path.is_string()) return fail(shapeError);
      paths.push_back(path.get<std::string>());
    }
    decls[key] = std::move(paths);
  }
  return decls;
}

Error validateSavePaths(const std::optional<savePathDecls>& decls) {
  if (!decls) return newError("save_paths must be an object, not null");
  static const std::vector<std::string> none;
  // A fixed order, because the map itself would give linux before windows. A missing key is
  // checked as an empty list, which passes.
  for (std::string_view os : {"windows", "linux"}) {
    auto list = decls->find(std::string(os));
    if (Error err = validateSavePathList(os, list != decls->end() ? list->second : none)) return err;
  }
  // The map is ordered, so the first unsupported key is the smallest.
  for (const auto& [key, paths] : *decls) {
    if (!supportedSaveOS(key)) return makeError(savePathError(key, -1, kUnsupportedOS));
  }
  return {};
}

}  // namespace kiv
