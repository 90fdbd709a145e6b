/*
 * Finds the copies of saves that pulls, restores and account switches left behind, and prints them
 * as a table or as JSON. A copy is one game's folder inside a kept folder: listRoot takes its time
 * and first reason from the kept folder's name, lets a note replace the reason, and counts its
 * files. listKeptCopies joins the roots and sorts once, so both printers show the same order
 * without reading the folders again. savesBackups checks its arguments before it looks up any
 * folder.
 */
#include "saves/account/kept_list.h"

#include <algorithm>
#include <map>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/print.h"
#include "cmd/kiv/commands.h"
#include "localfs/durable.h"
#include "localfs/locks.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "saves/record/slug.h"

namespace kiv {
namespace {

using localfs::keptBy;

// What a kept folder's name says when it has no note.
std::optional<keptBy> keptByName(std::string_view prefix) {
  if (prefix == "_pull") return keptBy::pull;
  if (prefix == "_switch") return keptBy::switchAccounts;
  if (prefix == "_restore") return keptBy::restore;
  // listRoot skips a folder with another prefix, even when the rest of its name parses.
  return std::nullopt;
}

// The files and bytes below folder; the note and temporary files are not
// kept copies.
Error count(const std::string& folder, keptCopy& c) {
  KIV_ASSIGN(std::vector<platform::DirEntry> entries, platform::readDir(folder));
  for (const platform::DirEntry& e : entries) {
    std::string path = nativepath::join(folder, e.name);
    if (e.type == platform::FileType::directory) {
      // The recursion adds to the same c, so the caller starts it at zero. Entries that are
      // neither folders nor regular files are passed over.
      KIV_TRY(count(path, c));
    } else if (e.type == platform::FileType::regular && e.name != localfs::kKeptNoteName &&
               !localfs::isTempName(e.name)) {
      KIV_ASSIGN(platform::FileInfo fi, platform::lstat(path));
      c.files++;
      c.bytes += fi.size;
    }
  }
  return {};
}

Error listRoot(const std::string& root, std::string_view slug, std::vector<keptCopy>& out) {
  Result<std::vector<platform::DirEntry>> kept = platform::readDir(root);
  // A root that was never made holds no copies, which is no error; the other roots are still
  // listed.
  if (!kept) return platform::isNotExist(kept.error()) ? Error() : kept.error();
  for (const platform::DirEntry& k : *kept) {
    if (k.type != platform::FileType::directory) continue;
    std::optional<localfs::keptName> parsed = localfs::parseKeptName(k.name);
    if (!parsed) continue;
    std::optional<keptBy> byName = keptByName(parsed->prefix);
    if (!byName) continue;
    const std::string top = nativepath::join(root, k.name);
    std::optional<localfs::keptNote> topNote = localfs::readKeptNote(top);
    KIV_ASSIGN(std::vector<platform::DirEntry> games, platform::readDir(top));
    for (const platform::DirEntry& g : games) {
      if (g.type != platform::FileType::directory) continue;
      if (!slug.empty() && localfs::appKey(g.name) != localfs::appKey(slug)) continue;
      keptCopy c{root, k.name, g.name, parsed->time, {*byName}, "", "", 0, 0};
      std::optional<localfs::keptNote> note = localfs::readKeptNote(c.folder());
      // A game's own note wins as a whole over the one of the kept folder; the two aren't merged.
      // A note with forcedPull in a _pull folder thus lists as a forced pull.
      if (!note) note = topNote;
      if (note) {
        c.why = note->why;
        c.fromServer = note->fromServer;
        c.fromAccount = note->fromAccount;
      }
      KIV_TRY(count(c.folder(), c));
      // A folder left with only a note or temporary files isn't offered as a copy.
      if (c.files > 0) out.push_back(std::move(c));
    }
  }
  return {};
}

std::string_view whyText(keptBy why) {
  switch (why) {
    case keptBy::forcedPull: return "forced pull";
    case keptBy::pull: return "pull";
    case keptBy::gameWrite: return "game's write during a pull";
    case keptBy::restore: return "restore";
    case keptBy::switchAccounts: return "switch";
  }
  return "";
}

// The copy's time as the player's clock shows it.
Time localTime(const Time& utc) {
  // The offset is looked up for the copy's own moment, so a summer copy listed in winter shows
  // summer time.
  return timeFromUnixNanos(utc.unixNanos(), platform::localOffsetAt(utc.unix));
}

std::string padded(std::string s, size_t width) {
  // Pads but never cuts: the larger of the two sizes is kept.
  s.resize(std::max(s.size(), width), ' ');
  return s;
}

}  // namespace

std::string keptCopy::folder() const { return nativepath::join(nativepath::join(root, name), slug); }

std::string keptCopy::whatKept() const {
  std::string out;
  for (keptBy w : why) {
    if (!out.empty()) out += ", ";
    out += whyText(w);
    // Completes the word switch: "switch from account old-1", or "switch of accounts" when no
    // account was noted.
    if (w == keptBy::switchAccounts) out += fromAccount.empty() ? " of accounts" : " from account " + fromAccount;
  }
  return out;
}

Result<std::vector<keptCopy>> listKeptCopies(const std::vector<std::string>& roots, std::string_view slug) {
  std::vector<keptCopy> out;
  for (const std::string& root : roots) {
    if (Error err = listRoot(root, slug, out)) return fail(errorf("list the kept copies in %s: %w", root, err));
  }
  std::stable_sort(out.begin(), out.end(), [](const keptCopy& a, const keptCopy& b) {
    if (a.time.unix != b.time.unix) return a.time.unix > b.time.unix;
    // Within one second, a name with a suffix such as -2 compares greater than the same name
    // without it, so it comes first. Games of one folder then go in byte order, capitals before
    // small letters.
    if (a.name != b.name) return a.name > b.name;
    return a.slug < b.slug;
  });
  return out;
}

std::string keptListText(const std::vector<keptCopy>& copies) {
  if (copies.empty()) return "no kept copies of saves\n";
  struct row {
    std::string when, what, game, size, name;
  };
  std::vector<row> rows;
  size_t what = 0, game = 0, size = 0;
  for (const keptCopy& c : copies) {
    // The first 19 characters are date and time without the offset; the T at index 10 becomes a
    // space.
    std::string when = formatRFC3339(localTime(c.time)).substr(0, 19);
    when[10] = ' ';
    row r{when, c.whatKept(), c.slug, sprintf("%d file(s), %d bytes", c.files, c.bytes), c.name};
    what = std::max(what, r.what.size());
    game = std::max(game, r.game.size());
    size = std::max(size, r.size.size());
    rows.push_back(std::move(r));
  }
  std::string out;
  for (const row& r : rows) {
    out += r.when + "  " + padded(r.what, what) + "  " + padded(r.game, game) + "  " + padded(r.size, size) + "  " +
           r.name + "\n";
  }
  return out;
}

std::string keptListJSON(const std::vector<keptCopy>& copies) {
  Json list = Json::array();
  for (const keptCopy& c : copies) {
    Json why = Json::array();
    for (keptBy w : c.why) why.push_back(std::string(localfs::keptByWord(w)));
    Json j = {{"name", c.name},
              {"game", c.slug},
              {"kept_by", why},
              {"what", c.whatKept()},
              {"time", formatRFC3339(c.time)},
              {"local_time", formatRFC3339(localTime(c.time))},
              {"files", c.files},
              {"bytes", c.bytes},
              {"folder", c.folder()}};
    if (!c.fromAccount.empty()) {
      j["from_account"] = c.fromAccount;
      j["from_server"] = c.fromServer;
    }
    list.push_back(std::move(j));
  }
  return encodeIndent(list, false) + "\n";
}

}  // namespace kiv

namespace kiv {

namespace {

void declareBackupsFlags(FlagSet& fs, bool& json) { fs.boolVar(&json, "json", false, "print the list as JSON"); }

}  // namespace

std::vector<flagInfo> savesBackupsFlags() { return flagsOf(declareBackupsFlags); }

Error savesBackups(const Args& args) {
  bool json = false;
  FlagSet fs("saves backups", FlagSet::Mode::exit);
  declareBackupsFlags(fs, json);
  // The game comes first or after the flags: kiv saves backups [SLUG] [--json].
  std::string slug;
  Args rest = args;
  // A game given first is taken out here, so the parser sees only what follows it.
  if (!rest.empty() && !rest[0].starts_with('-')) {
    slug = rest[0];
    rest.erase(rest.begin());
  }
  KIV_TRY(fs.parse(rest));
  if (slug.empty() && fs.args().size() == 1) {
    slug = fs.args()[0];
  } else if (!fs.args().empty()) {
    // For "a b" the first word is already gone and one argument is left, so the count below
    // wouldn't catch it; the slash makes the slug invalid.
    slug = "/";  // too many: refused below
  }
  if (fs.args().size() > 1 || (!slug.empty() && !validSlug(slug))) {
    return newError("usage: kiv saves backups [SLUG] [--json]");
  }
  KIV_ASSIGN(std::string lockDir, localfs::saveLockDir());
  KIV_ASSIGN(std::vector<std::string> roots, localfs::keptCopyRootsFor(lockDir));
  KIV_ASSIGN(std::vector<keptCopy> copies, listKeptCopies(roots, slug));
  printOut(json ? keptListJSON(copies) : keptListText(copies));
  return {};
}

}  // namespace kiv
