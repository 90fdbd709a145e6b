/*
 * Splits URL text into parts, puts the parts back together, and resolves a redirect's reference
 * against the URL it came from. parseURL cuts pieces off a shrinking view in a fixed order
 * (fragment, scheme, query, authority, path), and each cut relies on the ones before it. Host,
 * path and fragment stay percent-escaped as written, so str() can join them without escaping
 * again. The helpers take the whole text beside the part they check, because their errors quote
 * the whole text after redaction.
 */
#include "net/url.h"

#include <cctype>
#include <vector>

#include "base/format.h"
#include "base/path.h"

namespace kiv::net {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }


Error parseError(std::string_view text, std::string_view reason) {
  return errorf("parse %q: %s", redactedURLText(text), reason);
}

// Checks that every "%" starts a two-digit escape.
Error checkEscapes(std::string_view whole, std::string_view part) {
  for (size_t i = 0; i < part.size(); i++) {
    if (part[i] != '%') continue;
    // Both digits must exist: in "a%4" the "%" is at 1 and 1 + 2 reaches the size 3, so it fails.
    // substr stops at the end, so the message then quotes just "%4".
    if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) {
      return parseError(whole, sprintf("invalid URL escape %q", part.substr(i, 3)));
    }
  }
  return {};
}

// The port part of a host, as written after the last ":" outside brackets.
size_t portColon(std::string_view host) {
  if (host.empty()) return std::string_view::npos;
  size_t close = host.rfind(']');
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return colon;
  // A colon before the "]" belongs to an IPv6 address: "[::1]" has no port, while "[::1]:80" has
  // its port colon at 5.
  if (close != std::string_view::npos && colon < close) return std::string_view::npos;
  // Several colons without brackets, as in "::1", are read as a bare address with no port.
  if (host.front() != '[' && host.find(':') != colon) return std::string_view::npos;
  return colon;
}

// Expects the host with its userinfo already removed, or a password's colon could be taken for the
// port's. An empty port, as in "host:", passes.
Error checkHost(std::string_view whole, std::string_view host) {
  size_t colon = portColon(host);
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return parseError(whole, sprintf("invalid port %q after host", host.substr(colon)));
      }
    }
  }
  if (!host.empty() && host.front() == '[' && host.find(']') == std::string_view::npos) {
    return parseError(whole, "missing ']' in host");
  }
  return checkEscapes(whole, host);
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  bool abs = !in.empty() && in.front() == '/';
  size_t i = abs ? 1 : 0;
  bool trailing = false;
  // The bound includes in.size() so that a final "/" yields one last empty segment: "/a/" gives
  // "a" and "", which join back to "/a/".
  while (i <= in.size()) {
    size_t j = in.find('/', i);
    if (j == std::string_view::npos) j = in.size();
    std::string_view seg = in.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a" and cannot climb
      // above the root.
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string res = abs ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k) res += '/';
    res += out[k];
  }
  // A last "." or ".." names a directory and keeps its slash: "/a/b/.." becomes "/a/".
  if (trailing && (res.empty() || res.back() != '/')) res += '/';
  return res;
}

// "%" is escaped too, so the input must be plain text; an escaped path would be escaped twice. "/"
// stays, so separators survive.
bool shouldEscapeInPath(unsigned char c) {
  if (std::isalnum(c)) return false;
  switch (c) {
    case '-': case '.': case '_': case '~':  // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':  // sub-delims
    case ':': case '@': case '/':
      return false;
    default:
      return true;
  }
}

// Percent-escapes the bytes of text for which escape holds.
template <class Pred>
std::string escapeWhere(std::string_view text, Pred escape) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up shift to an index within kHex: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if (escape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

// Escapes what a server sends raw in a Location but a URL may not hold:
// spaces, controls and bytes outside ASCII.
std::string escapeLoose(std::string_view ref) {
  // "%" is left alone, which keeps escapes that are already there.
  return escapeWhere(ref, [](unsigned char c) { return c <= 0x20 || c >= 0x7f; });
}

}  // namespace

std::string redactedURLText(std::string_view text) {
  // The query and fragment may carry a presigned URL's signature.
  text = text.substr(0, text.find_first_of("?#"));
  size_t start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  start += 3;
  size_t end = text.find_first_of("/?#", start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? end : end - start);
  // The last "@" ends the userinfo, so a password that holds an "@" is masked whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + "xxxxx" + std::string(text.substr(start + at));
}

std::string URL::hostname() const {
  std::string_view h = host;
  size_t colon = portColon(h);
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::port() const {
  size_t colon = portColon(host);
  return colon == std::string::npos ? "" : host.substr(colon + 1);
}

// Gives equal text for hosts that differ in case or in a spelled-out default port: with https,
// "Example.com:443" becomes "example.com". hostname() strips an IPv6 address's brackets, so they
// are put back before a port is added.
std::string URL::normalizedHost() const {
  std::string s = asciiLower(scheme);
  std::string h = asciiLower(hostname());
  std::string p = port();
  if ((s == "https" && p == "443") || (s == "http" && p == "80")) p.clear();
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  if (!p.empty()) h += ":" + p;
  return h;
}

std::string URL::origin() const { return asciiLower(scheme) + "://" + normalizedHost(); }

std::string URL::str() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (!opaque.empty()) {
    s += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUserinfo) {
      if (!host.empty() || !path.empty() || hasUserinfo) s += "//";
      if (hasUserinfo) s += userinfo + "@";
      s += host;
    }
    // Without this slash a relative path would run into the host name.
    if (!path.empty() && path.front() != '/' && !host.empty()) s += '/';
    s += path;
  }
  // forceQuery keeps a bare "?" that had nothing after it.
  if (forceQuery || !query.empty()) s += "?" + query;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

// The existing path is already escaped and plainPath is not, so only the latter is escaped; a "?"
// in it stays part of the path.
void URL::joinPath(std::string_view plainPath) {
  path = cleanURLPath(path + "/" + escapePath(plainPath));
}

std::string escapePath(std::string_view plain) { return escapeWhere(plain, shouldEscapeInPath); }

Result<URL> parseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail(parseError(text, "invalid control character in URL"));
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes first, because a "?" after the "#" belongs to it.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (Error err = checkEscapes(text, u.fragment)) return fail(err);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  for (size_t i = 0; i < rest.size(); i++) {
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail(parseError(text, "missing protocol scheme"));
      for (size_t k = 0; k < i; k++) u.scheme += char(std::tolower(static_cast<unsigned char>(rest[k])));
      rest = rest.substr(i + 1);
    }
    // Any other character ends the search with no scheme and rest untouched, so the colon in
    // "a/b:c" is not taken for a scheme's.
    break;
  }
  // Cut before the authority and path are looked for, so that "/", "@" or ":" inside the query
  // cannot be mistaken for theirs.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.forceQuery = u.query.empty();
    rest = rest.substr(0, q);
  }
  // No slash after the scheme means there is no host or path to split: "localhost:8080/x" gives
  // scheme "localhost" and opaque "8080/x".
  if (!u.scheme.empty() && !rest.empty() && rest.front() != '/') {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at));
      u.hasUserinfo = true;
      auth = auth.substr(at + 1);
    }
    if (Error err = checkHost(text, auth)) return fail(err);
    u.host = std::string(auth);
  } else if (u.scheme.empty()) {
    size_t colon = rest.find(':'), slash = rest.find('/');
    // "1a:b" fails here, as its colon would read as a scheme's; "./a:b" passes because a slash
    // comes first.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail(parseError(text, "first path segment in URL cannot contain colon"));
    }
  }
  if (Error err = checkEscapes(text, rest)) return fail(err);
  u.path = std::string(rest);
  return u;
}

Result<URL> resolveReference(const URL& base, std::string_view ref) {
  // Escaping comes before parsing, since parseURL refuses raw control characters.
  std::string escaped = escapeLoose(ref);
  KIV_ASSIGN(URL r, parseURL(escaped));
  if (!r.scheme.empty()) {
    r.path = removeDotSegments(r.path);
    return r;
  }
  URL t = base;
  // The base's fragment is never inherited, even when the reference has none.
  t.fragment = r.fragment;
  if (escaped.starts_with("//")) {
    t.host = r.host;
    t.userinfo = r.userinfo;
    t.hasUserinfo = r.hasUserinfo;
    t.path = removeDotSegments(r.path);
    t.query = r.query;
    t.forceQuery = r.forceQuery;
    return t;
  }
  // "?x=1" keeps the base's path and replaces its query, a bare "?" empties the query, and "#f"
  // leaves it as it was.
  if (r.path.empty()) {
    if (!r.query.empty() || r.forceQuery) {
      t.query = r.query;
      t.forceQuery = r.forceQuery;
    }
    return t;
  }
  if (r.path.front() == '/') {
    t.path = removeDotSegments(r.path);
  } else {
    std::string merged = base.path.empty() && !base.host.empty() ? "/" : base.path;
    // The reference replaces what follows the base's last slash: "/a/b/c" with "../d" merges to
    // "/a/b/../d", then becomes "/a/d". With no slash, rfind's npos + 1 wraps to 0 and nothing of
    // the base is kept.
    merged = merged.substr(0, merged.rfind('/') + 1) + r.path;
    t.path = removeDotSegments(merged);
  }
  // A reference with a path brings its own query, so an empty one clears the base's.
  t.query = r.query;
  t.forceQuery = r.forceQuery;
  return t;
}

}  // namespace kiv::net
