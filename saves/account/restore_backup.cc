#include "saves/account/restore_backup.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>

#include "base/flags.h"
#include "base/format.h"
#include "base/path.h"
#include "base/print.h"
#include "cmd/kiv/commands.h"
#include "cmd/kiv/creds.h"
#include "localfs/desktop.h"
#include "localfs/durable.h"
#include "localfs/kept.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "saves/archive/fingerprint.h"
#include "saves/locations/paths.h"
#include "saves/locations/pattern.h"
#include "saves/locations/realdirs.h"
#include "saves/locations/reserved.h"
#include "saves/sync/pull_backup.h"
#include "saves/record/slug.h"
#include "saves/sync/session.h"

namespace kiv {
namespace {

// Any size: the files are the player's own, not a save archive's members.
constexpr int64_t kAnySize = std::numeric_limits<int64_t>::max() / 2;

// Where the files of one folder of the copy go: a real folder (root) and
// the plain folders below it. A one-file pattern takes exactly one file.
struct place {
  std::string root;
  std::vector<std::string> below;
  bool oneFile = false;
};

// One file to put back.
struct restoreItem {
  std::string src;                // in the kept copy
  std::vector<std::string> name;  // below the game's folder in the copy, as it was kept (no "~n")
  std::string root;               // the destination's real root folder
  std::vector<std::string> dirs;  // the folders below root
  std::string dst;
  uint32_t mode = 0;
  bool replaces = false;          // dst holds other bytes now: keep it first
  platform::stamp seen;           // dst as it was kept
};

bool isNamespace(std::string_view s) {
  return s.size() == 12 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool isPosition(std::string_view s) {
  return !s.empty() && s.size() < 12 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<place> patternPlace(const ledgerPattern& p) {
  std::optional<savePattern> pat = compileLedgerPattern(p);
  if (!pat || !pat->root) return std::nullopt;
  place at{pat->root->path, pat->lit, pat->literal()};
  if (at.oneFile) at.below.pop_back();
  return at;
}

// Maps the folders at the top of a kept game folder to the places they came
// from.
class placer {
 public:
  placer(const restoreBackupJob& job, std::vector<ledgerPattern> recorded)
      : job_(job), recorded_(std::move(recorded)) {}

  Result<place> of(const std::string& top, const std::string& path) {
    std::optional<place> at;
    std::string why;
    if (isNamespace(top)) {
      for (const ledgerPattern& p : recorded_) {
        if (p.namespaceID() == top) at = patternPlace(p);
      }
      if (!at) {
        if (!declared_) {
          auto got = job_.declared ? job_.declared() : Result<std::vector<ledgerPattern>>(std::vector<ledgerPattern>{});
          if (got) {
            declared_ = std::move(*got);
          } else {
            declared_.emplace();
            declaredErr_ = got.error();
          }
        }
        for (const ledgerPattern& p : *declared_) {
          if (p.namespaceID() == top) at = patternPlace(p);
        }
        if (!at && declaredErr_) why = sprintf(" (the app's declarations can't be read: %v)", declaredErr_);
      }
    } else if (isPosition(top)) {
      uint64_t j = 0;
      std::from_chars(top.data(), top.data() + top.size(), j);  // at most 11 digits: fits
      if (j < recorded_.size()) at = patternPlace(recorded_[size_t(j)]);
    } else {
      for (const saveRoot& r : job_.ctx.roots) {
        if (r.id == top) at = place{r.path, {}, false};
      }
    }
    if (!at) {
      return fail(errorf("%s matches none of %s's save folders on this computer; copy its files back by hand%s", path,
                         job_.slug, why));
    }
    return *at;
  }

 private:
  const restoreBackupJob& job_;
  std::vector<ledgerPattern> recorded_;
  std::optional<std::vector<ledgerPattern>> declared_;
  Error declaredErr_;
};

// The kept copy's game folder: NAME in one of the roots, holding a folder
// for slug.
Result<std::string> findCopy(const restoreBackupJob& job) {
  const std::string& name = job.name;
  bool plain = !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
               localfs::parseKeptName(name).has_value();
  for (const std::string& root : job.roots) {
    if (!plain) break;
    std::string top = nativepath::join(root, name);
    Result<platform::FileInfo> fi = platform::lstat(top);
    if (!fi || !fi->isDir()) continue;
    KIV_ASSIGN(std::vector<platform::DirEntry> games, platform::readDir(top));
    for (const platform::DirEntry& g : games) {
      if (g.type == platform::FileType::directory && localfs::appKey(g.name) == localfs::appKey(job.slug)) {
        return nativepath::join(top, g.name);
      }
    }
    return fail(errorf("the kept copy %s holds nothing for %s; `kiv saves backups %s` lists that game's copies",
                       name, job.slug, job.slug));
  }
  return fail(errorf("there is no kept copy %s; `kiv saves backups` lists them", name));
}

// Every file below folder by its parts, the note and temporary files apart.
Error keptFiles(const std::string& folder, std::vector<std::string>& rel,
                std::vector<std::pair<std::string, std::vector<std::string>>>& out) {
  KIV_ASSIGN(std::vector<platform::DirEntry> entries, platform::readDir(folder));
  for (const platform::DirEntry& e : entries) {
    std::string path = nativepath::join(folder, e.name);
    rel.push_back(e.name);
    if (e.type == platform::FileType::directory) {
      KIV_TRY(keptFiles(path, rel, out));
    } else if (e.type == platform::FileType::regular && e.name != localfs::kKeptNoteName &&
               !localfs::isTempName(e.name)) {
      out.emplace_back(path, rel);
    }
    rel.pop_back();
  }
  return {};
}

// A switch keeps a file whose backup name was taken as "name~1", "name~2",
// ...: the highest number is the latest. The number, when name~n sits
// beside name in the same kept folder.
std::optional<int> laterCopy(const std::vector<std::string>& rel,
                             const std::map<std::vector<std::string>, std::string>& byName, std::string& base) {
  const std::string& last = rel.back();
  size_t tilde = last.rfind('~');
  if (tilde == std::string::npos || tilde == 0 || tilde + 1 == last.size() || last.size() - tilde > 10) {
    return std::nullopt;
  }
  if (!std::all_of(last.begin() + tilde + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::vector<std::string> plain = rel;
  plain.back() = last.substr(0, tilde);
  if (!byName.contains(plain)) return std::nullopt;
  base = plain.back();
  int n = 0;
  std::from_chars(last.data() + tilde + 1, last.data() + last.size(), n);  // at most 9 digits: fits
  return n;
}

// What to put back where, checked against the local files; nothing changes.
Result<std::vector<restoreItem>> planRestore(const restoreBackupJob& job, const std::string& game) {
  KIV_ASSIGN(ledgerRead ledger, readAccountIn(job.lockDir));
  std::vector<ledgerPattern> recorded;
  if (ledger.present) {
    auto app = ledger.account.Apps.find(localfs::appKey(job.slug));
    if (app != ledger.account.Apps.end()) recorded = app->second.Patterns;
  }
  placer places(job, recorded);

  std::vector<std::pair<std::string, std::vector<std::string>>> files;
  std::vector<std::string> rel;
  KIV_TRY(keptFiles(game, rel, files));
  std::map<std::vector<std::string>, std::string> byName;  // as kept, "~n" folded in: the source
  std::map<std::vector<std::string>, int> number;
  for (const auto& [src, parts] : files) byName.emplace(parts, src);
  for (const auto& [src, parts] : files) {
    std::string base;
    const bool pattern = isNamespace(parts.front()) || isPosition(parts.front());
    std::optional<int> n = pattern && parts.size() >= 2 ? laterCopy(parts, byName, base) : std::nullopt;
    if (!n) continue;
    std::vector<std::string> plain = parts;
    plain.back() = base;
    int& best = number[plain];
    if (*n > best) {
      best = *n;
      byName[plain] = src;
    }
    byName.erase(parts);
  }

  const std::vector<std::string> reserved = reservedDirs();
  std::vector<restoreItem> items;
  for (const auto& [parts, src] : byName) {
    std::string topPath = nativepath::join(game, parts.front());
    if (parts.size() < 2) {
      return fail(errorf("%s matches none of %s's save folders on this computer; copy its files back by hand",
                         topPath, job.slug));
    }
    KIV_ASSIGN(place at, places.of(parts.front(), topPath));
    if (at.oneFile && parts.size() != 2) {
      return fail(errorf("%s matches none of %s's save folders on this computer; copy its files back by hand",
                         topPath, job.slug));
    }
    restoreItem it{src, parts, at.root, at.below, "", 0, false, {}};
    it.dirs.insert(it.dirs.end(), parts.begin() + 1, parts.end() - 1);
    it.dst = appendParts(nativeFlavour, appendParts(nativeFlavour, at.root, it.dirs), {parts.back()});
    if (inReserved(it.dst, reserved)) return fail(errorf("refusing to restore into %s: kiv keeps its own files there", it.dst));
    KIV_ASSIGN(platform::FileInfo kept, platform::lstat(src));
    it.mode = kept.perm;
    Result<platform::FileInfo> now = platform::lstat(it.dst);
    if (!now && !platform::isNotExist(now.error())) return fail(now.error());
    if (now && now->isDir()) return fail(errorf("%s is a folder, not a save file; nothing was restored", it.dst));
    if (Result<std::string> dirs = existingRealDirs(it.root, it.dirs); !dirs) return fail(dirs.error());
    if (now && now->isRegular()) {
      KIV_ASSIGN(hashedFile mine, hashSaveFile(it.dst, kAnySize));
      KIV_ASSIGN(hashedFile theirs, hashSaveFile(src, kAnySize));
      if (mine.sha == theirs.sha) continue;
      it.replaces = true;
      it.mode = now->perm;
    }
    items.push_back(std::move(it));
  }
  return items;
}

// The local file is still what was kept (or still absent).
bool unchanged(const restoreItem& it) {
  Result<platform::FileInfo> now = platform::lstat(it.dst);
  if (!it.replaces) return !now || (!now->isRegular() && !now->isDir());
  return now && now->isRegular() && now->st == it.seen;
}

Error putBack(const restoreItem& it, int done, size_t all, const std::string& keptIn) {
  if (Result<platform::FileInfo> root = platform::stat(it.root); !root) {
    if (!platform::isNotExist(root.error())) return root.error();
    KIV_TRY(localfs::mkdirAllDurable(it.root, 0755));
  }
  KIV_ASSIGN(std::string dir, ensureRealDirs(it.root, it.dirs));
  KIV_ASSIGN(openedSaveFile src, openSaveFile(it.src));
  Result<std::string> tmp = localfs::writeTempMode(dir, localfs::fileReader(src.file), it.mode);
  src.file.close().ignore();  // read-only: closing can't lose anything
  if (!tmp) return tmp.error();
  // A file that was missing is renamed onto without replacing, so that one
  // a game made there since is found by the rename itself.
  if (!it.replaces) {
    Error err = localfs::renameNew(*tmp, it.dst);
    if (!err) return localfs::syncDir(dir);
    if (!platform::isExist(err) && !is(err, localfs::errNoReplaceUnsupported)) {
      platform::removeFile(*tmp).ignore();
      return err;
    }
  }
  // A game that wrote the file since it was kept keeps its write: the
  // check and the rename are two steps, so the ".running" lock is what
  // keeps kiv's own games out between them.
  if (!unchanged(it)) {
    platform::removeFile(*tmp).ignore();
    std::string kept = keptIn.empty() ? "" : "; what it replaced is kept in " + keptIn;
    return errorf("%s changed during the restore; %d of %d file(s) were restored%s; run it again", it.dst, done, all,
                  kept);
  }
  if (Error err = localfs::renameDurable(*tmp, it.dst)) {
    platform::removeFile(*tmp).ignore();
    return err;
  }
  return {};
}

}  // namespace

Error restoreBackup(const restoreBackupJob& job, const localfs::LockWaiter& waiter) {
  KIV_ASSIGN(std::string game, findCopy(job));
  KIV_ASSIGN(localfs::Lock appLock, localfs::lockSaveAppIn(job.lockDir, job.slug, waiter));
  KIV_ASSIGN(localfs::Lock running, localfs::tryLockFileIn(job.lockDir, localfs::runningLockName(job.slug)));
  if (!running) return errorf("%s is running; restore its saves when it has exited", job.slug);
  KIV_ASSIGN(switchJournalRead sw, readSwitchJournalIn(job.lockDir));
  if (sw.present) return switchUnfinishedError(sw.journal);
  KIV_ASSIGN(bool managed, localfs::desktopMarkerExistsIn(job.lockDir, job.slug));
  if (managed) return errThisGameManaged;

  KIV_ASSIGN(std::vector<restoreItem> items, planRestore(job, game));
  if (items.empty()) {
    printOut(sprintf("the save files of %s already match %s; nothing was restored\n", job.slug, job.name));
    return {};
  }
  std::string keptIn;
  int kept = 0;
  for (restoreItem& it : items) {
    if (!it.replaces) continue;
    if (keptIn.empty()) {
      KIV_ASSIGN(keptIn, localfs::newKeptFolder(job.roots.front(), "_restore", nativepath::base(game), job.now));
      KIV_TRY(localfs::noteKept(keptIn, localfs::keptBy::restore));
    }
    Result<platform::stamp> seen = keepCopyIn(keptIn, it.dst, it.name);
    if (!seen) return errorf("keep a copy of %s (nothing restored): %w", it.dst, seen.error());
    it.seen = *seen;
    kept++;
  }
  if (kept > 0) {
    printErr(sprintf("kept a copy of %d local file(s) that the restore replaces in %s\n", kept, keptIn));
  }
  int done = 0;
  for (const restoreItem& it : items) {
    KIV_TRY(putBack(it, done, items.size(), keptIn));
    done++;
  }
  printOut(sprintf("restored %d file(s) of %s from %s; the cloud save is unchanged (`kiv saves status %s` compares)\n",
                   done, job.slug, job.name, job.slug));
  return {};
}

}  // namespace kiv

namespace kiv {

Error savesRestoreBackup(const Args& args) {
  FlagSet fs("saves restore-backup", FlagSet::Mode::exit);
  KIV_TRY(fs.parse(args));
  const Args& rest = fs.args();
  if (rest.size() != 2 || !validSlug(rest[0]) || rest[1].empty()) {
    return newError("usage: kiv saves restore-backup SLUG NAME");
  }
  restoreBackupJob job;
  job.slug = rest[0];
  job.name = rest[1];
  KIV_ASSIGN(job.lockDir, localfs::saveLockDir());
  KIV_ASSIGN(job.roots, localfs::keptCopyRootsFor(job.lockDir));
  job.ctx = nativeSaveContext();
  job.declared = [&job]() -> Result<std::vector<ledgerPattern>> {
    KIV_ASSIGN(creds c, loadCreds());
    KIV_ASSIGN(saveMetadata meta, fetchSaveMeta(job.slug, c.AccessToken));
    KIV_ASSIGN(std::vector<savePattern> patterns, savePatterns(job.ctx, meta.SavePaths));
    return ledgerPatterns(job.ctx, patterns);
  };
  job.now = platform::now();
  return restoreBackup(job);
}

}  // namespace kiv
