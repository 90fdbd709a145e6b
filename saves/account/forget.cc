/*
 * Removes recorded save patterns from the account ledger by path, without touching the save files.
 * savesForget parses the command line and hands over to forgetRootIn, which reads the ledger
 * twice: once without the lock to build the question, and once under the lock to make the change.
 * Both reads go through the same matching, so the question and the report use the same rules and
 * the same line format.
 */
#include "saves/account/forget.h"

#include <cstdio>

#include "base/flags.h"
#include "base/format.h"
#include "base/print.h"
#include "localfs/locks.h"
#include "saves/record/ledger.h"
#include "saves/account/question.h"
#include "saves/locations/context.h"
#include "saves/locations/paths.h"

namespace kiv {
namespace {

void print(std::string_view s) { printOut(s); }

// Whole components compared, with ASCII case folding where the pattern's
// save context folds (and always on Windows, whose folders do); the path
// itself counts.
bool under(const ledgerPattern& p, std::string_view path) {
  static const bool fold = nativeSaveContext().foldCase();
  // Install-relative patterns never match, nor do roots that aren't absolute on this system.
  // Comparing whole components means "/home/Play" doesn't cover "/home/Player".
  return !p.installRelative() && isAbsOn(nativeFlavour, p.Root) &&
         stripPrefixCI(p.Root, path, fold || p.CI, nativeFlavour).has_value();
}

// "slug: root<sep>glob" for each recorded pattern under path, apps in slug
// order and patterns in list order.
std::vector<std::string> listing(const machineAccount& a, std::string_view path) {
  std::vector<std::string> lines;
  for (const auto& slug : a.slugs()) {
    for (const auto& p : a.Apps.at(slug).Patterns) {
      if (under(p, path)) lines.push_back(slug + ": " + patternText(p));
    }
  }
  return lines;
}

Error nothingUnder(std::string_view path) { return errorf("kiv doesn't track any saves under %s", path); }

}  // namespace

Error forgetRootIn(std::string_view lockDir, std::string_view typed, bool yes, const localfs::LockWaiter& waiter) {
  if (!isAbsOn(nativeFlavour, typed)) return errorf("%s: give the full path, as the switch named it", typed);
  const std::string path = cleanOn(nativeFlavour, typed);

  KIV_ASSIGN(ledgerRead first, readAccountIn(lockDir));
  // A ledger that isn't there yields an empty list, so it gets the same answer as a path with
  // nothing recorded under it.
  std::vector<std::string> asked = first.present ? listing(first.account, path) : std::vector<std::string>{};
  if (asked.empty()) return nothingUnder(path);
  if (!yes) {
    std::string q =
        "kiv will stop tracking these save folders (their files stay where they are, and a switch won't back them "
        "up):\n";
    for (const auto& line : asked) q += "  " + line + "\n";
    q += kContinuePrompt;
    print(q);
    if (!confirmed()) return errNothingChanged;
  }

  // The lock is taken only after the answer, so a prompt left open doesn't block other holders.
  // The ledger may have changed meanwhile, which is why the list is built again below.
  KIV_ASSIGN(localfs::Lock lock, localfs::lockAccountIn(lockDir, waiter));
  KIV_ASSIGN(ledgerRead now, readAccountIn(lockDir));
  std::vector<std::string> done = now.present ? listing(now.account, path) : std::vector<std::string>{};
  if (done.empty()) return nothingUnder(path);
  // An app whose last pattern goes stays in the ledger with an empty list.
  for (auto& [slug, app] : now.account.Apps) {
    std::erase_if(app.Patterns, [&](const ledgerPattern& p) { return under(p, path); });
  }
  KIV_TRY(writeAccountIn(lockDir, now.account.Server, now.account.AccountID, now.account.Apps));
  // The report is printed only after the write has succeeded.
  std::string out;
  for (const auto& line : done) out += "stopped tracking " + line + "\n";
  print(out);
  return {};
}

// The list comes from the same declaration that the parser uses, so the two can't drift apart.
std::vector<flagInfo> savesForgetFlags() { return flagsOf(declareYesFlag); }

Error savesForget(const Args& args) {
  bool yes = false;
  FlagSet fs("saves forget", FlagSet::Mode::exit);
  declareYesFlag(fs, yes);
  KIV_TRY(fs.parse(args));
  if (fs.args().size() != 1) return newError("usage: kiv saves forget PATH [--yes]");
  KIV_ASSIGN(std::string lockDir, localfs::saveLockDir());
  return forgetRootIn(lockDir, fs.args()[0], yes);
}

}  // namespace kiv
