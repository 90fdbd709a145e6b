// URLs: parsing, writing and resolving references.
//
// Components are kept in their escaped form as written, so that a URL that
// is parsed and written again comes out byte for byte the same (a presigned
// URL must reach the server exactly as it was handed out).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::net {

struct URL {
  std::string scheme;    // lower-cased, without ":"
  std::string opaque;    // "scheme:opaque" URLs without "//"
  std::string userinfo;  // before "@" in the authority, escaped
  bool hasUserinfo = false;
  std::string host;      // host and port as written ("[::1]:8080")
  std::string path;      // escaped, e.g. "/v1/apps/my%20game"
  std::string query;     // after "?", escaped, without the "?"
  bool forceQuery = false;  // a "?" with nothing after it
  std::string fragment;  // after "#", escaped

  // The host without port and without IPv6 brackets.
  std::string hostname() const;
  // The port digits, or "" when none is written.
  std::string port() const;
  // The text form.
  std::string str() const;
  // The host as two spellings of one server compare: lower case, without
  // the port that the scheme implies (80 for http, 443 for https), an IPv6
  // address in brackets.
  std::string normalizedHost() const;
  // "scheme://" and normalizedHost(), with the scheme in lower case: what
  // says which server a URL names, whatever its path.
  std::string origin() const;

  // Appends a plain (unescaped) path below this URL's own path, joined with
  // "/" and cleaned: no doubled slashes, no "." or ".." elements, no
  // trailing slash. Query and fragment stay.
  void joinPath(std::string_view plainPath);
};

// Parses an absolute URL or a reference. Errors read
// `parse "TEXT": REASON`, e.g. "missing protocol scheme".
Result<URL> parseURL(std::string_view text);

// Resolves ref (a redirect's Location) against base, as a browser does.
// Spaces and bytes outside ASCII in ref are percent-escaped first.
Result<URL> resolveReference(const URL& base, std::string_view ref);

// The text of a URL as a message may show it: without its query and
// fragment (which may carry a presigned URL's signature), and with a
// password in the user part shown as "xxxxx"; the rest stays as written.
std::string redactedURLText(std::string_view text);

// Percent-escapes the bytes that may not stand in a URL path ("/" kept).
std::string escapePath(std::string_view plain);

}  // namespace kiv::net
