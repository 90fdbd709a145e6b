#include "base/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/print.h"

namespace kiv {

std::string stringList::str() const {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

struct FlagSet::Flag {
  enum Kind { kString, kBool, kInt, kList } kind;
  std::string name, help, def;  // def in text form, as the listing shows it
  // Points at a std::string, bool, int64_t or stringList, as kind says; the casts in parseOne rely
  // on the two agreeing.
  void* p;

  // The listing leaves out a default that says nothing. The texts compared here must match what
  // the declarations store, such as "0" from std::to_string.
  bool isZeroDefault() const {
    switch (kind) {
      case kString:
      case kList: return def.empty();
      case kBool: return def == "false";
      case kInt: return def == "0";
    }
    return true;
  }
  std::string typeWord() const {
    switch (kind) {
      case kString: return "string";
      case kInt: return "int";
      case kList: return "value";
      case kBool: return "";
    }
    return "";
  }
};

namespace {

bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// Integers as written in source code: optional sign, then decimal, 0x.., 0o..,
// 0b.. or a leading 0 for octal, with "_" between digits.
bool parseInt(std::string_view s, int64_t& out, bool& range) {
  range = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x') base = 16, s.remove_prefix(2);
    else if (c == 'o') base = 8, s.remove_prefix(2);
    else if (c == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  bool lastDigit = false;
  for (char c : s) {
    if (c == '_') {
      // An underscore needs a digit right before it, and the check after the loop wants a digit at
      // the end: 4_096 is 4096, while _1, 1__0 and 1_ fail.
      if (!lastDigit) return false;
      lastDigit = false;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else return false;
    if (d >= base) return false;
    v = v * base + d;
    // Only marks the overflow and keeps reading; once set, the mark holds even if v later wraps
    // around. Exactly 2^64 passes here and is caught by the limit below.
    if (v > (static_cast<unsigned __int128>(1) << 64)) range = true;
    lastDigit = true;
  }
  if (!lastDigit) return false;
  // A negative number may reach a magnitude of 2^63, a positive one only 2^63 - 1.
  unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63)
                                : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (range || v > limit) {
    range = true;
    return false;
  }
  // Negates in unsigned arithmetic, because the smallest int64_t has no positive counterpart: v =
  // 2^63 gives 2^63 again, which converts to -2^63.
  out = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : static_cast<int64_t>(v);
  return true;
}

void writeErr(std::string_view s) { printErr(s); }

}  // namespace

bool askedForHelp(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "-h" || a == "--h" || a == "-help" || a == "--help";
  });
}

bool takeJSONFlag(std::vector<std::string>& args) {
  return std::erase_if(args, [](const std::string& a) { return a == "-json" || a == "--json"; }) > 0;
}

FlagSet::FlagSet(std::string name, Mode mode) : name_(std::move(name)), mode_(mode) {}
// Defaulted here, where Flag is complete, since destroying the unique_ptrs needs its full type.
FlagSet::~FlagSet() = default;
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;

void FlagSet::stringVar(std::string* p, std::string name, std::string def, std::string help) {
  *p = def;
  flags_.push_back(std::make_unique<Flag>(Flag{Flag::kString, std::move(name), std::move(help), def, p}));
}

void FlagSet::boolVar(bool* p, std::string name, bool def, std::string help) {
  *p = def;
  flags_.push_back(std::make_unique<Flag>(
      Flag{Flag::kBool, std::move(name), std::move(help), def ? "true" : "false", p}));
}

void FlagSet::intVar(int64_t* p, std::string name, int64_t def, std::string help) {
  *p = def;
  flags_.push_back(std::make_unique<Flag>(
      Flag{Flag::kInt, std::move(name), std::move(help), std::to_string(def), p}));
}

// Unlike the other declarations this leaves the storage as it is: elements already in the list
// become the default text, and parsed ones are appended after them.
void FlagSet::listVar(stringList* p, std::string name, std::string help) {
  flags_.push_back(std::make_unique<Flag>(Flag{Flag::kList, std::move(name), std::move(help), p->str(), p}));
}

std::string FlagSet::defaults() const {
  std::vector<const Flag*> sorted;
  for (auto& f : flags_) sorted.push_back(f.get());
  // Sorts pointers, so flags_ itself keeps the order of declaration.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    std::string type = f->typeWord();
    if (!type.empty()) out += " " + type;
    out += "\n    \t" + f->help;
    if (!f->isZeroDefault()) {
      out += " (default " + (f->kind == Flag::kString ? quote(f->def) : f->def) + ")";
    }
    out += "\n";
  }
  return out;
}

void FlagSet::printDefaults() const { writeErr(defaults()); }

std::vector<flagInfo> FlagSet::flagList() const {
  std::vector<flagInfo> out;
  for (auto& f : flags_) out.push_back({f->name, f->kind != Flag::kBool, f->help});
  std::sort(out.begin(), out.end(), [](const flagInfo& a, const flagInfo& b) { return a.name < b.name; });
  return out;
}

void FlagSet::usage() const {
  if (usage_) {
    usage_();
    return;
  }
  writeErr("Usage of " + name_ + ":\n");
  printDefaults();
}

Error FlagSet::failf(std::string msg) {
  writeErr(msg + "\n");
  usage();
  return newError(std::move(msg));
}

// Handles the argument at i and moves i past what it used. When done is set, i marks the first
// positional argument: a plain word or a lone "-" stays there, while "--" is skipped.
Error FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& done) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return {};
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++i;
      done = true;
      return {};
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
  ++i;
  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  auto it = std::find_if(flags_.begin(), flags_.end(), [&](auto& f) { return f->name == name; });
  if (it == flags_.end()) {
    // Checked only after the lookup, so a declared flag named h or help wins.
    if (name == "help" || name == "h") {
      usage();
      return errHelp;
    }
    return failf("flag provided but not defined: -" + name);
  }
  Flag& f = **it;
  // A boolean never takes the next argument: in "-force false" the word false is positional and
  // ends the flags.
  if (f.kind == Flag::kBool) {
    bool v = true;
    if (hasValue && !parseBool(value, v)) {
      return failf(sprintf("invalid boolean value %q for -%s: parse error", value, name));
    }
    *static_cast<bool*>(f.p) = v;
    return {};
  }
  if (!hasValue) {
    if (i >= args.size()) return failf("flag needs an argument: -" + name);
    // Takes the next argument whatever it looks like, so "-app -force" sets app to "-force".
    value = args[i++];
  }
  switch (f.kind) {
    case Flag::kString: *static_cast<std::string*>(f.p) = value; break;
    case Flag::kList: static_cast<stringList*>(f.p)->set(value); break;
    case Flag::kInt: {
      int64_t v;
      bool range;
      if (!parseInt(value, v, range)) {
        return failf(sprintf("invalid value %q for flag -%s: %s", value, name,
                             range ? "value out of range" : "parse error"));
      }
      *static_cast<int64_t*>(f.p) = v;
      break;
    }
    case Flag::kBool: break;
  }
  return {};
}

Error FlagSet::parse(const std::vector<std::string>& args) {
  // Cleared first, so a failed parse leaves no positional arguments from an earlier one. Flags
  // handled before the failure keep their new values.
  rest_.clear();
  size_t i = 0;
  bool done = false;
  Error err;
  while (i < args.size() && !done) {
    err = parseOne(args, i, done);
    if (err) break;
  }
  if (err) {
    if (mode_ == Mode::exit) {
      std::fflush(stdout);
      std::exit(is(err, errHelp) ? 0 : 2);
    }
    return err;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace kiv
