// JSON on top of nlohmann::json, with the rules this program's files and
// requests follow:
//  - Json keeps object keys sorted (maps, request bodies); OrderedJson keeps
//    them in insertion order (records written in declaration order);
//  - encoding escapes "<", ">", "&" (optionally) and U+2028/U+2029 as \u...,
//    and replaces each byte that is not UTF-8 with U+FFFD;
//  - decoding is lenient: unknown keys are ignored, a key matches exactly or
//    else without regard to ASCII letter case, and null is told apart from a
//    missing key (both leave the target unchanged); a byte that is not
//    UTF-8 reads as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace kiv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON value; trailing non-space text is an error. Errors read
// like "unexpected end of JSON input" or "invalid character 'x' looking for
// beginning of value".
Result<Json> parseJson(std::string_view text);

std::string encodeCompact(const Json& v, bool escapeHTML = true);
std::string encodeCompact(const OrderedJson& v, bool escapeHTML = true);
// Two-space indentation, no trailing newline.
std::string encodeIndent(const Json& v, bool escapeHTML = true);
std::string encodeIndent(const OrderedJson& v, bool escapeHTML = true);

// ---- one JSON string writer -------------------------------------------------
// Every JSON string this program writes by hand goes through
// appendJSONStringWith. The two-character escapes \" \\ \b \f \n \r \t and
// \u00xx (lower-case hex) for the other bytes below 0x20 are always used; the
// style decides the rest. Every other byte, DEL included, is copied.
struct JsonStringStyle {
  enum class BadUTF8 {
    escape,   // each byte that is not UTF-8 as \ufffd
    replace,  // each such byte as the UTF-8 bytes of U+FFFD
    copy,     // as it is
  };
  BadUTF8 badUTF8 = BadUTF8::escape;
  bool escapeLineSeparators = true;  // U+2028 and U+2029 as \u2028, \u2029
  bool escapeHTML = false;           // <, >, & as \u003c, \u003e, \u0026
};
// The style of canonical JSON (the account ledger and the switch journal).
inline constexpr JsonStringStyle kCanonicalStyle{};
// Appends s, quoted.
void appendJSONStringWith(std::string& out, std::string_view s, const JsonStringStyle& style);

// Canonical JSON: compact, no HTML escaping, no trailing line break, strings
// in kCanonicalStyle. Object members come in the value's own order: sorted
// for Json, insertion (declaration) order for OrderedJson.
std::string encodeCanonical(const Json& v);
std::string encodeCanonical(const OrderedJson& v);

// The member of obj named key: exact match first, else the first member
// whose name equals key ignoring ASCII case. nullptr when obj is not an
// object or has no such member.
const Json* jsonField(const Json& obj, std::string_view key);

// Typed readers of one member. A missing member or null leaves out unchanged
// and succeeds; a value of the wrong type is an error naming the key, as in
// "json: cannot unmarshal number into field \"email\" of type string".
Error readString(const Json& obj, std::string_view key, std::string& out);
Error readBool(const Json& obj, std::string_view key, bool& out);
Error readInt(const Json& obj, std::string_view key, int64_t& out);
Error readTime(const Json& obj, std::string_view key, Time& out);
// Requires obj to be an object (or null, which reads as empty); else the
// error "json: cannot unmarshal <kind> into <what>".
Error expectObject(const Json& obj, std::string_view what);

// The JSON kind of a value as decoding errors name it: "string", "number",
// "bool", "array", "object", "null".
std::string jsonKind(const Json& v);

}  // namespace kiv
