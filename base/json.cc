/*
 * Parses, encodes and reads JSON values. parseJson checks the nesting depth first, then replaces
 * bytes that are not UTF-8, and only then runs the library parser, whose parse and range
 * exceptions it turns into errors. Output takes one of two paths: encodeCompact and encodeIndent
 * sanitize a copy, dump it and escape the dumped text, while encodeCanonical walks the value and
 * writes its strings through appendJSONStringWith. The typed readers find their member with
 * jsonField and report a wrong type through mismatch.
 */
#include "base/json.h"

#include "base/format.h"

namespace kiv {
namespace {

// Each byte that does not start a valid UTF-8 sequence becomes U+FFFD.
std::string sanitize(const std::string& s) {
  if (validUTF8(s)) return s;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // A bad byte comes back with len 1, so the loop still advances and "\xff\xfe" gives two
    // U+FFFD, six bytes in all.
    size_t len;
    char32_t r = decodeRune(s, i, len);
    appendRune(out, r);
    i += len;
  }
  return out;
}

// Rebuilds the value level by level, because object keys need cleaning as well as string values.
// Keys such as "\xfe" and "\xff" become equal here, and the one visited later replaces the value
// of the earlier.
template <class J>
J sanitized(const J& v) {
  if (v.is_string()) return J(sanitize(v.template get_ref<const std::string&>()));
  if (v.is_array()) {
    J out = J::array();
    for (auto& e : v) out.push_back(sanitized(e));
    return out;
  }
  if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[sanitize(it.key())] = sanitized(it.value());
    return out;
  }
  return v;
}

// "<", ">" and "&" only occur inside strings in JSON text, and U+2028 and
// U+2029 likewise, so a pass over the dumped text is enough.
std::string escapeAfterDump(std::string s, bool escapeHTML) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (escapeHTML && c == '<') out += "\\u003c";
    else if (escapeHTML && c == '>') out += "\\u003e";
    else if (escapeHTML && c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the third byte picks the escape. The two
      // skipped bytes and the loop's own step together pass the whole sequence.
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// An indent of -1 gives a single line. The dump leaves non-ASCII text as UTF-8, which
// escapeAfterDump relies on to find the line separators by their bytes. The replace handler keeps
// dump from throwing on a bad byte, but sanitized has already turned each one into its own U+FFFD.
template <class J>
std::string encode(const J& v, int indent, bool escapeHTML) {
  return escapeAfterDump(sanitized(v).dump(indent, ' ', false, J::error_handler_t::replace), escapeHTML);
}

// Shows one byte for an error message: x as 'x' and an apostrophe as '\''. Control bytes, DEL and
// bytes from 0x80 up go through quote instead, so a line break appears in double quotes as "\n".
std::string charText(char c) {
  if (c == '\'') return "'\\''";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    return quote(std::string_view(&c, 1));
  }
  return std::string("'") + c + "'";
}

// Values nest at most this deep. Copying, comparing, writing and freeing a
// value recurse once per level, so a deeper one could use up the stack
// (a 1 MiB thread stack holds about 5000 levels).
constexpr size_t kMaxDepth = 1000;

// Whether the arrays and objects of text nest deeper than kMaxDepth,
// counting brackets outside strings.
bool tooDeep(std::string_view text) {
  // This is a count, not a syntax check: mismatched brackets are left to the parser. A thousand
  // open levels pass, and the bracket that opens level 1001 ends the scan.
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned count.
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> parseJson(std::string_view input) {
  // Must come before Json::parse: once a too deep value exists, even freeing it recurses through
  // all its levels.
  if (tooDeep(input)) return fail(errorf("JSON input nests deeper than %d levels", kMaxDepth));
  // Bytes that are not UTF-8 read as U+FFFD, one per byte, instead of
  // failing the whole document.
  std::string cleaned;
  std::string_view text = input;
  if (!validUTF8(input)) {
    cleaned = sanitize(std::string(input));
    // text is only a view, so cleaned is declared outside this block to outlive it.
    text = cleaned;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // e.byte counts from 1: for "{} x" it is 4, which gives offset 3, the x. The offset is into
    // text, so each replaced byte before it, now three bytes long, moves it two further than in
    // the input.
    size_t at = e.byte == 0 ? 0 : e.byte - 1;
    size_t firstNonSpace = text.find_first_not_of(" \t\r\n");
    // At the end of the input the parser reports one byte past the last, so at equals text.size()
    // and text[at] must not be read.
    if (firstNonSpace == std::string_view::npos || at >= text.size()) {
      return fail(newError("unexpected end of JSON input"));
    }
    return fail(errorf("invalid character %s in JSON input at offset %d", charText(text[at]), at));
  } catch (const Json::out_of_range& e) {
    // A number too large for a double ("1e400"); the reader names it in
    // its message as "... parsing 'TEXT'".
    std::string_view what = e.what();
    // Without quotes in the message both searches give npos, open < close is false and the number
    // stays empty.
    size_t open = what.find('\''), close = what.rfind('\'');
    std::string_view number = open < close ? what.substr(open + 1, close - open - 1) : std::string_view("");
    return fail(errorf("JSON number %s is out of range", number));
  }
}

void appendJSONStringWith(std::string& out, std::string_view s, const JsonStringStyle& style) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else if (style.escapeHTML && (c == '<' || c == '>' || c == '&')) {
            out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    size_t len;
    char32_t r = decodeRune(s, i, len);
    // Only len tells a bad byte from a genuine U+FFFD in the text. The genuine one is three bytes
    // long and falls through to be copied unchanged.
    if (r == 0xFFFD && len == 1) {
      switch (style.badUTF8) {
        case JsonStringStyle::BadUTF8::escape: out += "\\ufffd"; break;
        case JsonStringStyle::BadUTF8::replace: out += "\xef\xbf\xbd"; break;
        case JsonStringStyle::BadUTF8::copy: out += s[i]; break;
      }
    } else if (style.escapeLineSeparators && (r == 0x2028 || r == 0x2029)) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

namespace {

// Strings and keys avoid dump(), which would leave U+2028 and U+2029 unescaped. Member order is
// simply the iteration order of J, so the same members can give different bytes as Json and as
// OrderedJson.
template <class J>
void appendCanonical(std::string& out, const J& v) {
  if (v.is_string()) {
    appendJSONStringWith(out, v.template get_ref<const std::string&>(), kCanonicalStyle);
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      appendCanonical(out, e);
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      appendJSONStringWith(out, it.key(), kCanonicalStyle);
      out += ':';
      appendCanonical(out, it.value());
    }
    out += '}';
  } else {
    out += v.dump();  // numbers, booleans, null
  }
}

}  // namespace

std::string encodeCanonical(const Json& v) {
  std::string out;
  appendCanonical(out, v);
  return out;
}

std::string encodeCanonical(const OrderedJson& v) {
  std::string out;
  appendCanonical(out, v);
  return out;
}

std::string encodeCompact(const Json& v, bool escapeHTML) { return encode(v, -1, escapeHTML); }
std::string encodeCompact(const OrderedJson& v, bool escapeHTML) { return encode(v, -1, escapeHTML); }
std::string encodeIndent(const Json& v, bool escapeHTML) { return encode(v, 2, escapeHTML); }
std::string encodeIndent(const OrderedJson& v, bool escapeHTML) { return encode(v, 2, escapeHTML); }

// The returned pointer refers into obj, so it is good only while obj lives and that member is not
// removed.
const Json* jsonField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  // Json iterates in sorted key order, so with "EMAIL" and "Email" present a lookup of "email"
  // finds "EMAIL", since M sorts before m.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (equalFoldASCII(i.key(), key)) return &i.value();
  }
  return nullptr;
}

std::string jsonKind(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

namespace {

Error mismatch(const Json& v, std::string_view key, std::string_view type) {
  return errorf("json: cannot unmarshal %s into field %q of type %s", jsonKind(v), key, type);
}

}  // namespace

// As in the other readers, an empty Error means success, and out is assigned only after the checks
// pass, so an error leaves it unchanged too.
Error readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* f = jsonField(obj, key);
  if (!f || f->is_null()) return {};
  if (!f->is_string()) return mismatch(*f, key, "string");
  out = f->get<std::string>();
  return {};
}

Error readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* f = jsonField(obj, key);
  if (!f || f->is_null()) return {};
  if (!f->is_boolean()) return mismatch(*f, key, "bool");
  out = f->get<bool>();
  return {};
}

Error readInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* f = jsonField(obj, key);
  if (!f || f->is_null()) return {};
  // The library keeps non-negative parsed integers as unsigned. Without the INT64_MAX test,
  // 18446744073709551615 would convert to -1 instead of being refused.
  if (f->is_number_integer() && !(f->is_number_unsigned() && f->get<uint64_t>() > INT64_MAX)) {
    out = f->get<int64_t>();
    return {};
  }
  // Numbers with a fraction or exponent end here as well, even whole ones: 1e3 is held as a double
  // and refused.
  if (f->is_number()) return errorf("json: cannot unmarshal number %s into field %q of type int64", f->dump(), key);
  return mismatch(*f, key, "int64");
}

Error readTime(const Json& obj, std::string_view key, Time& out) {
  const Json* f = jsonField(obj, key);
  if (!f || f->is_null()) return {};
  if (!f->is_string()) return mismatch(*f, key, "time");
  auto t = parseRFC3339(f->get<std::string>());
  if (!t) return t.error();
  out = *t;
  return {};
}

// null can pass because jsonField finds no member in it, so the readers then leave their targets
// at the defaults.
Error expectObject(const Json& obj, std::string_view what) {
  if (obj.is_object() || obj.is_null()) return {};
  return errorf("json: cannot unmarshal %s into %s", jsonKind(obj), what);
}

}  // namespace kiv
