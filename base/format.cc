/*
 * Formats text from printf-like patterns and typed arguments, and holds the UTF-8, trimming and
 * escaping helpers around it. vsprintf and verrorf share one formatter; verrorf also has it pick
 * out the error behind %w, which becomes the cause of the result. decodeRune is the base of the
 * rune helpers: it reports a malformed byte as U+FFFD with length 1, and that length tells it from
 * a real U+FFFD, which takes three bytes. Secrets registered with hideSecret sit in one list
 * behind a mutex, and shownText masks them.
 */
#include "base/format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <vector>

namespace kiv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points that are not printable (control, format, separator other than
// the ASCII blank, private use, noncharacters): %q escapes them.
bool printableRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0xa0) return false;
  if (r == 0xad) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x180e || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  // Matches the last two code points of each plane: 0xfffe, 0xffff, 0x1fffe, 0x1ffff and so on.
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xf0000) return false;
  if (r > 0x10ffff) return false;
  return true;
}

// Width counts bytes, not characters. Zeros go between the sign and the digits, so "-5" at width 4
// becomes "-005"; a body that is already wide enough is added whole.
void pad(std::string& out, std::string_view body, int width, bool left, bool zero) {
  int n = width - static_cast<int>(body.size());
  if (n <= 0) {
    out += body;
    return;
  }
  if (left) {
    out += body;
    out.append(static_cast<size_t>(n), ' ');
  } else if (zero) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(static_cast<size_t>(n), '0');
    out += body.substr(sign);
  } else {
    out.append(static_cast<size_t>(n), ' ');
    out += body;
  }
}

std::string decimal(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::kInt: return std::to_string(a.i);
    case FmtArg::kUint: return std::to_string(a.u);
    case FmtArg::kBool: return a.b ? "true" : "false";
    case FmtArg::kFloat: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.f);
      return buf;
    }
    default: return std::string(a.text);
  }
}

std::string hexOf(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::kInt: {
      // Works on sign and magnitude, so -255 becomes "-ff". The unsigned subtraction also covers
      // the smallest int64_t, which has no positive counterpart.
      uint64_t v = a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%" PRIx64, v);
      return (a.i < 0 ? "-" : "") + std::string(buf);
    }
    case FmtArg::kUint: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%" PRIx64, a.u);
      return buf;
    }
    case FmtArg::kError: return hexBytes(a.err->message());
    default: return hexBytes(a.text);
  }
}

std::string plain(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::kText:
    case FmtArg::kBytes: return std::string(a.text);
    case FmtArg::kError: return a.err->ok() ? "<nil>" : a.err->message();
    default: return decimal(a);
  }
}

// Formats into out; records the first %w argument in *wrapped.
void format(std::string& out, std::string_view f, std::span<const FmtArg> args,
            const Error** wrapped) {
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, zero = false;
    // '+', the blank and '#' are accepted but have no effect; only '-' and '0' reach the padding.
    for (; i < f.size() && (f[i] == '-' || f[i] == '0' || f[i] == '+' || f[i] == ' ' || f[i] == '#'); ++i) {
      if (f[i] == '-') left = true;
      if (f[i] == '0') zero = true;
    }
    int width = 0, prec = -1;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) width = width * 10 + (f[i] - '0');
    if (i < f.size() && f[i] == '.') {
      prec = 0;
      for (++i; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) prec = prec * 10 + (f[i] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A pattern that does not fit its arguments is no failure: the text carries a mark instead,
    // such as %!d(MISSING) here or %!(EXTRA 5) after the loop.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    std::string body;
    switch (verb) {
      case 's':
      case 'v': body = plain(a); break;
      case 'd': body = decimal(a); break;
      case 'q': body = quote(plain(a)); break;
      case 'x': body = hexOf(a); break;
      case 'w':
        body = plain(a);
        // Keeps only the first real failure; later %w arguments add just their text. A null Error
        // prints as <nil> and is no cause. vsprintf passes no place for a cause, so there %w acts
        // like %v.
        if (a.kind == FmtArg::kError && wrapped && !*wrapped && *a.err) *wrapped = a.err;
        break;
      case 'f': {
        double v = a.kind == FmtArg::kFloat  ? a.f
                   : a.kind == FmtArg::kInt  ? static_cast<double>(a.i)
                   : a.kind == FmtArg::kUint ? static_cast<double>(a.u)
                                             : 0.0;
        // The largest double has 309 digits before the point, so it fits with the default six
        // decimals; snprintf cuts off what a huge precision would add.
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 6 : prec, v);
        body = buf;
        prec = -1;
        break;
      }
      default:
        body = "%!";
        body += verb;
        body += "(" + plain(a) + ")";
    }
    // Precision cuts text by bytes: %.2s turns "abcd" into "ab". For %f it has already set the
    // number of decimals.
    if (prec >= 0 && (verb == 's' || verb == 'v') && body.size() > static_cast<size_t>(prec)) {
      body.resize(static_cast<size_t>(prec));
    }
    pad(out, body, width, left, zero && !left && verb != 's' && verb != 'q');
  }
  if (next < args.size()) {
    out += "%!(EXTRA";
    for (; next < args.size(); ++next) out += " " + plain(args[next]);
    out += ")";
  }
}

}  // namespace

std::string vsprintf(std::string_view f, std::span<const FmtArg> args) {
  std::string out;
  format(out, f, args, nullptr);
  return out;
}

Error verrorf(std::string_view f, std::span<const FmtArg> args) {
  std::string out;
  const Error* cause = nullptr;
  format(out, f, args, &cause);
  if (cause) return wrapError(std::move(out), *cause);
  return newError(std::move(out));
}

// Needs i < s.size(). The lead byte gives the length and the top bits, and each following byte
// adds six more: c3 a9 gives (0x03 << 6) | 0x29 = 0xe9 with len 2.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // Stays 1 on every failure path, so a caller steps over one bad byte and tries again at the
  // next; only a complete sequence sets it to n.
  len = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t r, min;
  // The lead bytes c0 and c1 could only start overlong forms, and f5 and above only values past
  // 0x10ffff, so they fall through to the failure.
  if (c >= 0xc2 && c <= 0xdf) n = 2, r = c & 0x1f, min = 0x80;
  else if (c >= 0xe0 && c <= 0xef) n = 3, r = c & 0x0f, min = 0x800;
  else if (c >= 0xf0 && c <= 0xf4) n = 4, r = c & 0x07, min = 0x10000;
  else return 0xfffd;
  if (i + n > s.size()) return 0xfffd;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0xfffd;
    r = (r << 6) | (b(k) & 0x3f);
  }
  // min refuses overlong forms: e0 80 80 decodes to 0, which is below 0x800. Surrogates have no
  // valid UTF-8 form either.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0xfffd;
  len = n;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  // Values that UTF-8 cannot carry become U+FFFD, written as its three bytes.
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, len);
    if (r == 0xfffd && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += len;
  }
  return true;
}

bool isSpaceRune(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

std::string_view trimWhiteSpace(std::string_view s) {
  // One pass forward: where the first non-space rune starts and where the
  // last one ends (a byte that is not UTF-8 is not space).
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, len);
    bool invalid = r == 0xfffd && len == 1;
    if (invalid || !isSpaceRune(r)) {
      // begin == s.size() stands for "nothing found yet"; i is smaller inside the loop, so the two
      // cannot be confused. Blanks between words stay: two blanks and then "a b" give begin 2 and
      // end 5.
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string_view trimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  // The first search found a byte that is not a blank, so this one cannot come up empty.
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

namespace {

// Appends s with backslash escapes for what is not printable, as %q shows
// it; quoting also escapes the quote and the backslash.
void appendEscaped(std::string& out, std::string_view s, bool quoting) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, len);
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (r == 0xfffd && len == 1 && c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i += 1;
      continue;
    }
    i += len;
    // Here continue finishes the rune, while break goes on to the printable check below; without
    // quoting, the quote and the backslash take that second way.
    switch (r) {
      case '"':
        if (!quoting) break;
        out += "\\\"";
        continue;
      case '\\':
        if (!quoting) break;
        out += "\\\\";
        continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printableRune(r)) {
      appendRune(out, r);
    } else if (r < 0x20 || r == 0x7f) {
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 15];
    } else if (r < 0x10000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      out += buf;
    }
  }
}

// mu guards list. Entries are only ever added, so a secret stays masked until the process ends.
struct Secrets {
  std::mutex mu;
  std::vector<std::string> list;
};

// The local static is built on first use, so a secret can be registered even while namespace-scope
// objects are still being initialised.
Secrets& secrets() {
  static Secrets s;
  return s;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

void hideSecret(std::string_view secret) {
  // A secret this short would turn ordinary words into marks.
  if (secret.size() < kMinHiddenSecret) return;
  Secrets& s = secrets();
  std::lock_guard lock(s.mu);
  // Registering the same secret twice keeps one entry, which spares shownText a useless search.
  if (std::find(s.list.begin(), s.list.end(), secret) == s.list.end()) s.list.emplace_back(secret);
}

std::string shownText(std::string_view text) {
  // Masking has to come before escaping: a secret that holds a tab would no longer match once the
  // tab had become \t.
  std::string masked(text);
  {
    Secrets& s = secrets();
    std::lock_guard lock(s.mu);
    for (const std::string& secret : s.list) {
      // The search goes on behind the inserted mark, so the loop ends even if the mark itself
      // contained the secret.
      for (size_t at = masked.find(secret); at != std::string::npos; at = masked.find(secret, at + kHiddenMark.size())) {
        masked.replace(at, secret.size(), kHiddenMark);
      }
    }
  }
  std::string out;
  out.reserve(masked.size());
  appendEscaped(out, masked, false);
  return out;
}

std::string hexBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading as unsigned char keeps bytes from 0x80 up from becoming negative indexes: ff gives 15
  // and 15, so "ff".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace kiv
