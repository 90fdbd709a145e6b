/*
 * Compiles save path declarations into patterns and tests paths against them. A declaration is
 * split at slashes, its token is looked up as a root, and the remaining parts are sorted into
 * literal folders, wildcard parts and the parts after "**". Matching strips the literal base from
 * a path, then compares what is left part by part with a glob matcher. The folder test answers the
 * weaker question of whether a search should go deeper.
 */
#include "saves/locations/pattern.h"

#include "base/format.h"
#include "saves/locations/pairing.h"

namespace kiv {
namespace {

char32_t foldRune(char32_t r, bool fold) { return fold && r >= 'A' && r <= 'Z' ? r + 32 : r; }

bool hasWildcard(std::string_view part) { return part.find_first_of("*?") != std::string_view::npos; }

// Reads pats.size() entries from names without a bound of its own, so callers check the length
// first.
bool partsMatch(const std::vector<std::string>& pats, const std::string* names, bool fold) {
  for (size_t i = 0; i < pats.size(); ++i) {
    if (!globMatch(pats[i], names[i], fold)) return false;
  }
  return true;
}

}  // namespace

bool globMatch(std::string_view p, std::string_view n, bool fold) {
  constexpr size_t npos = std::string_view::npos;
  size_t pi = 0, ni = 0;
  size_t starP = npos, starN = 0;  // after the last "*", and where the name stood then
  while (ni < n.size()) {
    if (pi < p.size()) {
      size_t plen, nlen;
      char32_t pc = decodeRune(p, pi, plen);
      if (pc == '*') {
        pi += plen;
        starP = pi;
        starN = ni;
        continue;
      }
      char32_t nc = decodeRune(n, ni, nlen);
      if (pc == '?' || foldRune(pc, fold) == foldRune(nc, fold)) {
        pi += plen;
        ni += nlen;
        continue;
      }
    }
    if (starP == npos) return false;
    // The "*" takes one more code point of the name; retry after it.
    size_t len;
    // Stepping by the decoded length keeps the retry position on a code point boundary.
    decodeRune(n, starN, len);
    starN += len;
    ni = starN;
    pi = starP;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::string savePattern::base() const { return appendParts(flavour, root ? root->path : "", lit); }

bool savePattern::matchNames(const std::vector<std::string>& names) const {
  if (literal()) return names.empty();
  if (names.empty()) return false;
  if (!star) return names.size() == pre.size() && partsMatch(pre, names.data(), ci);
  if (names.size() < pre.size() + suf.size()) return false;
  return partsMatch(pre, names.data(), ci) && partsMatch(suf, names.data() + names.size() - suf.size(), ci);
}

bool savePattern::viableDir(const std::vector<std::string>& names) const {
  // A covered file then has exactly pre.size() parts, so a folder already that deep is too deep.
  // For a literal pattern this rejects every folder, as its base is the file itself.
  if (!star && names.size() >= pre.size()) return false;
  size_t n = std::min(names.size(), pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (!globMatch(pre[i], names[i], ci)) return false;
  }
  return true;
}

bool savePattern::matches(std::string_view path) const {
  if (!root) return false;
  auto rest = stripPrefixCI(path, base(), ci, flavour);
  if (!rest) return false;
  for (const auto& part : *rest) {
    // The glob matcher reads a bad byte as U+FFFD, which a wildcard would accept, so such names
    // are turned away before matching.
    if (!validUTF8(part)) return false;
  }
  return matchNames(*rest);
}

savePattern compileSavePattern(const saveContext& ctx, std::string_view declaration) {
  savePattern pat;
  pat.src = std::string(declaration);
  pat.ci = ctx.foldCase();
  pat.flavour = ctx.flavour;
  std::vector<std::string> parts = slashParts(declaration);
  pat.tok = parts[0];
  // A view into pat.tok: trimming the braces narrows the view and leaves the token as written.
  std::string_view id = pat.tok;
  while (!id.empty() && (id.front() == '{' || id.front() == '}')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '{' || id.back() == '}')) id.remove_suffix(1);
  if (id == "USERPROFILE") id = "HOME";
  if (const saveRoot* r = ctx.findRoot(id)) pat.root = *r;

  assignPatternParts(pat, std::vector<std::string>(parts.begin() + 1, parts.end()));
  return pat;
}

std::vector<std::string> slashParts(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    parts.emplace_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

void assignPatternParts(savePattern& pat, const std::vector<std::string>& parts) {
  size_t i = 0;
  for (; i < parts.size() && parts[i] != "**" && !hasWildcard(parts[i]); ++i) pat.lit.push_back(parts[i]);
  for (; i < parts.size(); ++i) {
    if (parts[i] == "**") pat.star = true;
    else (pat.star ? pat.suf : pat.pre).push_back(parts[i]);
  }
}

Result<std::vector<savePattern>> savePatterns(const saveContext& ctx, const savePathDecls& decls) {
  static const std::vector<std::string> none;
  auto list = decls.find(ctx.osKey);
  const auto& paths = list != decls.end() ? list->second : none;
  if (Error err = validateSavePathList(ctx.osKey, paths)) {
    return fail(errorf("the app's save paths can't be used: %w", err));
  }
  std::vector<savePattern> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(compileSavePattern(ctx, p));
  // Runs after the loop because pairing goes by position, and out now holds one pattern for each
  // declaration, in list order.
  pairWithWindows(ctx, decls, out);
  return out;
}

}  // namespace kiv
