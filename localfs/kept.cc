/*
 * Chooses the root for kept saves, claims a fresh folder under it and maintains the JSON note
 * inside that folder. A copy starts with a root, which newKeptFolder turns into a claimed folder;
 * noteKept then records the reason there before files go in. Reading runs the other way, from
 * folder names through parseKeptName and from note text through decodeKeptNote. All state lives on
 * disk, and noteKept reads, changes and rewrites the note with no lock of its own, so two unlocked
 * callers could lose each other's reason.
 */
#include "localfs/kept.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "localfs/durable.h"
#include "localfs/locks.h"
#include "platform/folders.h"
#include "platform/fs.h"

namespace kiv::localfs {
namespace {

// Both directions of the mapping search this one table. The words are stored in notes on disk, so
// a changed spelling makes the reason in existing notes unknown.
constexpr std::array<std::pair<keptBy, std::string_view>, 5> kWords{{
    {keptBy::forcedPull, "forced-pull"},
    {keptBy::pull, "pull"},
    {keptBy::gameWrite, "game-write"},
    {keptBy::restore, "restore"},
    {keptBy::switchAccounts, "switch"},
}};

std::optional<keptBy> keptByOf(std::string_view word) {
  for (const auto& [why, w] : kWords) {
    if (w == word) return why;
  }
  return std::nullopt;
}

}  // namespace

std::string encodeKeptNote(const keptNote& n) {
  Json why = Json::array();
  for (keptBy w : n.why) why.push_back(std::string(keptByWord(w)));
  Json j = {{"kept_by", why}};
  if (!n.fromAccount.empty()) j["from_account"] = n.fromAccount;
  if (!n.fromServer.empty()) j["from_server"] = n.fromServer;
  return encodeCanonical(j);
}

Result<std::string> saveBackupsDirFor(std::string_view lockDir) {
  KIV_ASSIGN(std::string state, platform::userStateDir());
  if (state.empty()) return saveBackupsDirOf(lockDir);
  return nativepath::join({state, "kiv", std::string(kSaveBackupsName)});
}

Result<std::vector<std::string>> keptCopyRootsFor(std::string_view lockDir) {
  KIV_ASSIGN(std::string root, saveBackupsDirFor(lockDir));
  std::vector<std::string> roots{root};
  std::string former = saveBackupsDirOf(lockDir);
  // The cleaned paths are compared so that two spellings of one folder don't list its copies
  // twice.
  if (nativepath::clean(former) != nativepath::clean(root)) roots.push_back(std::move(former));
  return roots;
}

Result<std::string> newKeptFolder(std::string_view root, std::string_view prefix, std::string_view slug,
                                  const Time& now) {
  std::string stampText = formatRFC3339(timeFromUnixNanos(now.unixNanos()));
  std::replace(stampText.begin(), stampText.end(), ':', '-');
  // The parent may exist already, made for another slug in the same second; only the plain mkdir
  // of the slug folder claims a name. If that folder exists, the next round tries "-2", then "-3",
  // so two callers can't be given the same folder.
  for (int n = 1;; n++) {
    std::string name = std::string(prefix) + "-" + stampText + (n == 1 ? "" : "-" + std::to_string(n));
    std::string parent = nativepath::join(root, name);
    KIV_TRY(mkdirAllDurable(parent, 0700));
    std::string folder = nativepath::join(parent, slug);
    Error err = platform::mkdir(folder, 0700);
    if (!err) {
      // Syncing the parent makes the slug's entry durable before the caller relies on the folder.
      KIV_TRY(syncDir(parent));
      return folder;
    }
    if (!platform::isExist(err)) return fail(err);
  }
}

std::optional<keptName> parseKeptName(std::string_view name) {
  // "<prefix>-YYYY-MM-DDTHH-MM-SSZ", then nothing or "-<n>".
  constexpr size_t kStamp = 20;
  // The first dash ends the prefix, so a prefix can't contain one. In
  // "_pull-2027-01-01T13-19-04Z-2" the dash is at 5, the stamp covers 6 to 25 and the rest is
  // "-2".
  size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || name.size() < dash + 1 + kStamp) return std::nullopt;
  std::string stamp(name.substr(dash + 1, kStamp));
  std::string_view rest = name.substr(dash + 1 + kStamp);
  if (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != '-') return std::nullopt;
    if (!std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  // These positions are checked before two dashes become colons, so a name that already has colons
  // is refused. The parser then rejects impossible dates such as month 13.
  if (stamp[10] != 'T' || stamp[13] != '-' || stamp[16] != '-' || stamp[19] != 'Z') return std::nullopt;
  stamp[13] = ':';
  stamp[16] = ':';
  Result<Time> t = parseRFC3339(stamp);
  if (!t) return std::nullopt;
  return keptName{std::string(name.substr(0, dash)), *t};
}

std::string_view keptByWord(keptBy why) {
  for (const auto& [w, word] : kWords) {
    if (w == why) return word;
  }
  return "";
}

Error noteKept(std::string_view folder, keptBy why, std::string_view fromServer, std::string_view fromAccount) {
  // An absent or unreadable note counts as empty, so the write below replaces it whole.
  keptNote note = readKeptNote(folder).value_or(keptNote{});
  bool known = std::find(note.why.begin(), note.why.end(), why) != note.why.end();
  // The first account noted stays. The server is stored only together with an account, so a server
  // passed alone is dropped.
  bool account = !fromAccount.empty() && note.fromAccount.empty();
  if (known && !account) return {};
  if (!known) note.why.push_back(why);
  if (account) {
    note.fromServer = fromServer;
    note.fromAccount = fromAccount;
  }
  if (Error err = writeAtomic(folder, kKeptNoteName, encodeKeptNote(note))) {
    return errorf("note what kept %s: %w", folder, err);
  }
  return {};
}

std::optional<keptNote> readKeptNote(std::string_view folder) {
  Result<std::string> text = platform::readFile(nativepath::join(folder, kKeptNoteName));
  if (!text) return std::nullopt;
  return decodeKeptNote(*text);
}

std::optional<keptNote> decodeKeptNote(std::string_view text) {
  Result<Json> j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  keptNote note;
  if (const Json* why = jsonField(*j, "kept_by"); why && why->is_array()) {
    for (const Json& w : *why) {
      if (!w.is_string()) continue;
      std::optional<keptBy> k = keptByOf(w.get<std::string>());
      if (k && std::find(note.why.begin(), note.why.end(), *k) == note.why.end()) note.why.push_back(*k);
    }
  }
  // An absent field leaves its string empty; one of the wrong type voids the whole note.
  if (readString(*j, "from_server", note.fromServer) || readString(*j, "from_account", note.fromAccount)) {
    return std::nullopt;
  }
  if (note.why.empty()) return std::nullopt;
  return note;
}

}  // namespace kiv::localfs
