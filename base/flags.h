// The command-line flag parser every command uses.
//
// Syntax: "-name" or "--name"; a flag with a value takes it after "=" or as
// the next argument; a boolean flag stands alone (true) or takes "=true" /
// "=false". Parsing stops at the first argument that is not a flag, at a lone
// "-", or after "--"; the rest are positional arguments. "-h" and "-help"
// (one or two dashes) ask for help unless a flag of that name is declared.
//
// Two modes:
//  - exit mode: on a flag error, print the problem and the usage to standard
//    error and exit with status 2; on a help request, print the usage and exit
//    with status 0;
//  - return mode: print the same, then return the problem as an error
//    (errHelp, "flag: help requested", for a help request).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv {

inline const Error errHelp = newError("flag: help requested");

// A repeatable text flag: each occurrence appends one element, in order; no
// splitting on commas. Its text form joins the elements with ",".
struct stringList {
  std::vector<std::string> items;
  void set(std::string v) { items.push_back(std::move(v)); }
  std::string str() const;
};

// True when one of args is a help request ("-h" or "-help", with one or two
// dashes): for commands that take no flags, whose other arguments are
// ignored, so that a help request never runs the command.
bool askedForHelp(const std::vector<std::string>& args);

// For commands that take no flag parser: removes every "-json" and
// "--json" from args and tells whether there was one.
bool takeJSONFlag(std::vector<std::string>& args);

// One declared flag as completion scripts describe it.
struct flagInfo {
  std::string name;         // without dashes
  bool takesValue = false;  // false for a boolean flag
  std::string help;
};

class FlagSet {
 public:
  enum class Mode { exit, ret };

  FlagSet(std::string name, Mode mode);
  ~FlagSet();
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;

  // Declarations: the storage must outlive parse(); it is set to the default
  // now and changed by parse().
  void stringVar(std::string* p, std::string name, std::string def, std::string help);
  void boolVar(bool* p, std::string name, bool def, std::string help);
  void intVar(int64_t* p, std::string name, int64_t def, std::string help);
  void listVar(stringList* p, std::string name, std::string help);

  // Replaces the default usage printer (which prints "Usage of NAME:" and
  // printDefaults()). The printer writes to standard error.
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses args (the arguments after the command or subcommand name). In
  // exit mode a flag error or help request ends the process.
  Error parse(const std::vector<std::string>& args);

  // Arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  const std::string& name() const { return name_; }

  // The flag listing, sorted by name: "  -name type\n    \thelp (default x)\n".
  std::string defaults() const;
  // Writes defaults() to standard error.
  void printDefaults() const;
  // The declared flags, sorted by name.
  std::vector<flagInfo> flagList() const;
  // Runs the usage printer.
  void usage() const;

 private:
  struct Flag;
  Error failf(std::string msg);
  Error parseOne(const std::vector<std::string>& args, size_t& i, bool& done);

  std::string name_;
  Mode mode_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
};

// The flags that declare puts on a flag set: a command's flag declarations
// serve its parser and, through this, its completion.
template <class Options>
std::vector<flagInfo> flagsOf(void (*declare)(FlagSet&, Options&)) {
  Options o;
  FlagSet fs("", FlagSet::Mode::ret);
  declare(fs, o);
  return fs.flagList();
}

}  // namespace kiv
