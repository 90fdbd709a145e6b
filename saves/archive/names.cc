#include "saves/archive/names.h"

#include <unordered_map>

#include "base/format.h"
#include "saves/locations/paths.h"

namespace kiv {

std::string windowsNameProblem(std::string_view part) {
  if (!part.empty() && (part.back() == '.' || part.back() == ' ')) return "ends with a dot or space";
  if (part.find_first_of("<>:\"|?*") != std::string_view::npos) {
    return "contains one of < > : \" | ? *";
  }
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // Upper-casing the ASCII letters alone gives the same answer as full
  // Unicode upper-casing here: the only other characters whose upper case
  // is ASCII are dotless i and long s (to I and S), and neither letter
  // occurs in a device name, nor does any upper case turn into a digit.
  std::string up(stem);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" ||
      (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
       up[3] <= '9')) {
    return "is a reserved Windows device name";
  }
  return {};
}

std::string memberNameProblem(std::string_view name) {
  if (!validUTF8(name)) return "is not UTF-8";
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "contains a control character";
  }
  if (name.find('\\') != std::string_view::npos) return "contains a backslash (\\)";
  for (size_t start = 0;;) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "." || part == "..") return "has a . or .. folder";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

namespace {

std::string foldPath(std::string_view p) {
  std::string f = unicodeLower(p);
  while (!f.empty() && f.back() == '/') f.pop_back();
  return f;
}

}  // namespace

std::optional<std::pair<size_t, size_t>> foldedTreeClash(const std::vector<std::string>& paths) {
  std::unordered_map<std::string, size_t> folders;
  for (size_t i = 0; i < paths.size(); i++) {
    std::string f = foldPath(paths[i]);
    for (size_t pos = f.rfind('/'); pos != std::string::npos && pos > 0; pos = f.rfind('/', pos - 1)) {
      // A recorded folder means every shorter prefix is recorded too.
      if (!folders.try_emplace(f.substr(0, pos), i).second) break;
    }
  }
  for (size_t j = 0; j < paths.size(); j++) {
    auto it = folders.find(foldPath(paths[j]));
    if (it != folders.end()) return std::pair{j, it->second};
  }
  return std::nullopt;
}

}  // namespace kiv
