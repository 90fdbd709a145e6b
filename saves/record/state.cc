/*
 * Turns the sync state into JSON text and back, works out where its file lies, and brings older
 * layouts over to the current one. Reading and migrating take their candidate paths from
 * stateSources and load each through parseStateFile, so both search in the same order: current,
 * per-user, flat. Migration works in a fixed order too: an unfinished restore is reported first,
 * then the new file is written, then the old one removed. The last part builds the baseline after
 * a sync and later checks it against the declared paths and reachable roots to tell whether it
 * still covers the cloud save.
 */
#include "saves/record/state.h"

#include <algorithm>
#include <set>

#include "base/config.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sha256.h"
#include "cmd/kiv/api.h"
#include "localfs/durable.h"
#include "saves/locations/pairing.h"
#include "platform/fs.h"
#include "saves/locations/folder_finders.h"
#include "saves/record/owner.h"

namespace kiv {

// ---- the file's text ----------------------------------------------------------

std::string encodeSyncState(const syncState& st) {
  OrderedJson j;
  j["server_sha256"] = st.ServerSHA256;
  // Both arms are wrapped because a string and nullptr share no common type. Null decodes back to
  // an absent fingerprint, while "" comes back as a present, empty one.
  j["local_fp"] = st.LocalFP ? OrderedJson(*st.LocalFP) : OrderedJson(nullptr);
  if (st.PendingUpload) {
    const pendingUpload& p = *st.PendingUpload;
    OrderedJson pj;
    pj["s3_key"] = p.S3Key;
    pj["sha256"] = p.SHA256;
    pj["size_bytes"] = p.Size;
    pj["issued_at"] = formatRFC3339Nano(p.IssuedAt);
    j["pending_upload"] = std::move(pj);
  }
  if (!st.SkippedRoots.empty()) j["skipped_roots"] = st.SkippedRoots;
  if (!st.DeclHash.empty()) j["decl_hash"] = st.DeclHash;
  return encodeIndent(j);
}

namespace {

// A present field that is neither null nor a string is a type error; a
// missing or null one leaves out absent.
Error readOptionalString(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  const Json* f = jsonField(obj, key);
  if (!f || f->is_null()) return {};
  // Read into a local first, so a type error leaves out as it was.
  std::string s;
  KIV_TRY(readString(obj, key, s));
  out = std::move(s);
  return {};
}

// A null or missing list leaves out alone, but a null item inside a list is an error. out is
// replaced only once every item has passed, so ["a", 3] fails without storing "a".
Error readStringList(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* f = jsonField(obj, key);
  if (!f || f->is_null()) return {};
  if (!f->is_array()) return errorf("json: cannot unmarshal %s into field %q of type []string", jsonKind(*f), key);
  std::vector<std::string> list;
  for (const Json& item : *f) {
    if (!item.is_string()) {
      return errorf("json: cannot unmarshal %s into field %q of type string", jsonKind(item), key);
    }
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

// out is set only after every field has decoded, so a failure never leaves a half-filled pending
// upload behind.
Error decodePending(const Json& obj, std::optional<pendingUpload>& out) {
  const Json* f = jsonField(obj, "pending_upload");
  if (!f || f->is_null()) return {};
  KIV_TRY(expectObject(*f, "field \"pending_upload\""));
  pendingUpload p;
  KIV_TRY(readString(*f, "s3_key", p.S3Key));
  KIV_TRY(readString(*f, "sha256", p.SHA256));
  KIV_TRY(readInt(*f, "size_bytes", p.Size));
  KIV_TRY(readTime(*f, "issued_at", p.IssuedAt));
  out = std::move(p);
  return {};
}

Error decodeFields(const Json& j, syncState& st) {
  // A bare null passes this check and yields an empty state; an array is refused.
  KIV_TRY(expectObject(j, "the sync state"));
  // An older file's "base_sha256" stands in only where "server_sha256" is
  // missing or null; a present one, even "", wins.
  KIV_TRY(readString(j, "base_sha256", st.ServerSHA256));
  // Has to follow the base_sha256 read. readString leaves its target alone for a missing or null
  // field, so "old" survives a null here, while "" overwrites it.
  KIV_TRY(readString(j, "server_sha256", st.ServerSHA256));
  KIV_TRY(readOptionalString(j, "local_fp", st.LocalFP));
  KIV_TRY(decodePending(j, st.PendingUpload));
  KIV_TRY(readStringList(j, "skipped_roots", st.SkippedRoots));
  KIV_TRY(readString(j, "decl_hash", st.DeclHash));
  return readString(j, "incomplete", st.legacyIncomplete);
}

}  // namespace

Result<syncState> decodeSyncState(std::string_view text) {
  KIV_ASSIGN(Json j, parseJson(text));
  syncState st;
  if (Error err = decodeFields(j, st)) return fail(err);
  return st;
}

// ---- where the files are -----------------------------------------------------

std::string stateDirIn(std::string_view root, std::string_view server, std::string_view account) {
  // The line break keeps the two parts apart. Without it, server "ab" with account "c" and server
  // "a" with account "bc" would share a folder.
  std::string key(server);
  key += '\n';
  key += account;
  // The 32 hex digits stand for the first 16 bytes of the digest. Another cut or separator would
  // leave existing state files unfound.
  return nativepath::join(root, hexDigest(sha256(key)).substr(0, 32));
}

namespace {

// Shared by the account folders and the flat layout, so the layouts differ only in the folder.
std::string stateFileName(std::string_view slug) { return std::string(slug) + ".json"; }

}  // namespace

stateSourcePaths stateSources(std::string_view root, std::string_view server, std::string_view accountID,
                              std::string_view userName, std::string_view slug) {
  stateSourcePaths out;
  out.current = nativepath::join(stateDirIn(root, server, accountID), stateFileName(slug));
  if (!userName.empty() && userName != accountID) {
    // The order is the precedence: readers stop at the first file they find, so the normalised
    // server's copy wins over the older spelling.
    for (const std::string& s : {std::string(server), legacyServer(apiBase())}) {
      std::string p = nativepath::join(stateDirIn(root, s, userName), stateFileName(slug));
      // Both servers can give the same path, which is then listed once. The current path must stay
      // out, since migration removes the legacy copies it finds beside a current file.
      if (p == out.current || std::find(out.legacy.begin(), out.legacy.end(), p) != out.legacy.end()) continue;
      out.legacy.push_back(std::move(p));
    }
  }
  out.flat = nativepath::join(root, stateFileName(slug));
  return out;
}

Result<parsedState> parseStateFile(std::string_view path) {
  auto data = platform::readFile(path);
  if (!data) {
    if (platform::isNotExist(data.error())) return parsedState{};
    return fail(data.error());
  }
  // A zero-byte file counts as absent, so the search moves on to the next layout. One holding "{}"
  // is found and ends it.
  if (data->empty()) return parsedState{};
  auto st = decodeSyncState(*data);
  // The file is named so that it can be mended or removed by hand; it is
  // never replaced behind the user's back.
  if (!st) return fail(errorf("corrupt sync state %s: %w", path, st.error()));
  return parsedState{std::move(*st), true};
}

// ---- reading and migrating ---------------------------------------------------

namespace {

// Of a flat file only the cloud sha counts.
syncState flatOnly(const syncState& st) {
  // The incomplete marker is dropped along with the rest, so a caller that needs it has to take it
  // from the original state first.
  syncState out;
  out.ServerSHA256 = st.ServerSHA256;
  return out;
}

// A file that is already gone counts as removed; other failures are passed on.
Error removeCandidate(const std::string& path) {
  Error err = platform::removeFile(path);
  if (err && !platform::isNotExist(err)) return err;
  return {};
}

// Runs before the file holding the marker is replaced or removed. An error here, including the one
// for a missing handler, stops the migration with that file still in place.
Error handleIncomplete(const incompleteHandler& onIncomplete, const syncState& st) {
  if (st.legacyIncomplete.empty()) return {};
  if (!onIncomplete) return newError("a legacy sync state marks an incomplete restore");
  return onIncomplete(st.legacyIncomplete);
}

}  // namespace

Result<syncState> readSyncStateIn(std::string_view root, std::string_view server, std::string_view accountID,
                                  std::string_view userName, std::string_view slug) {
  stateSourcePaths src = stateSources(root, server, accountID, userName, slug);
  KIV_ASSIGN(parsedState cur, parseStateFile(src.current));
  // A found file wins whole, even "{}"; fields are never merged across layouts.
  if (cur.found) return cur.state;
  for (const std::string& p : src.legacy) {
    // An unreadable candidate ends the search with its error, so an older baseline can't silently
    // take its place.
    KIV_ASSIGN(parsedState legacy, parseStateFile(p));
    if (legacy.found) return legacy.state;
  }
  KIV_ASSIGN(parsedState flat, parseStateFile(src.flat));
  if (flat.found) return flatOnly(flat.state);
  return syncState{};
}

Result<syncState> migrateSyncStateIn(std::string_view root, std::string_view server, std::string_view accountID,
                                     std::string_view userName, const incompleteHandler& onIncomplete,
                                     std::string_view slug) {
  stateSourcePaths src = stateSources(root, server, accountID, userName, slug);
  // A corrupt current file fails here, before any older file is touched.
  KIV_ASSIGN(parsedState cur, parseStateFile(src.current));
  if (cur.found) {
    // Older copies beside a current file are leftovers: their unfinished
    // restores still count, their baselines don't. One that can't be read
    // stays where it is.
    for (const std::string& p : src.legacy) {
      // The result is kept rather than passed to KIV_ASSIGN, because a bad leftover must not fail
      // a call that already has its state.
      auto legacy = parseStateFile(p);
      if (!legacy || !legacy->found) continue;
      KIV_TRY(handleIncomplete(onIncomplete, legacy->state));
      KIV_TRY(removeCandidate(p));
    }
    // The current file's own marker is not sent to the handler; it goes back to the caller in
    // legacyIncomplete.
    return cur.state;
  }
  std::vector<std::string> candidates = src.legacy;
  candidates.push_back(src.flat);
  // The first file found ends the loop, so later candidates stay on disk.
  for (const std::string& p : candidates) {
    KIV_ASSIGN(parsedState found, parseStateFile(p));
    if (!found.found) continue;
    KIV_TRY(handleIncomplete(onIncomplete, found.state));
    // The state may be moved from here, so the marker has to be handled above.
    syncState st = p == src.flat ? flatOnly(found.state) : std::move(found.state);
    st.legacyIncomplete.clear();
    // Written before the old file is removed, so a failure at either step leaves at least one
    // copy. If only the removal fails, the next call finds the current file and, for a per-user
    // copy, hands its marker to the handler again.
    KIV_TRY(writeSyncStateIn(root, server, accountID, slug, st));
    KIV_TRY(removeCandidate(p));
    return st;
  }
  return syncState{};
}

Error writeSyncStateIn(std::string_view root, std::string_view server, std::string_view accountID,
                       std::string_view slug, const syncState& st) {
  std::string dir = stateDirIn(root, server, accountID);
  KIV_TRY(localfs::mkdirAllDurable(dir, 0700));
  return localfs::writeAtomic(dir, stateFileName(slug), encodeSyncState(st));
}

Error writeSyncState(std::string_view server, std::string_view accountID, std::string_view slug,
                     const syncState& st) {
  KIV_ASSIGN(std::string root, saveStateRoot());
  return writeSyncStateIn(root, server, accountID, slug, st);
}

// ---- baselines and their staleness -------------------------------------------

namespace {

// Returns a reference into meta, or to one shared empty list when there is no entry for this OS,
// so meta must outlive the result.
const std::vector<std::string>& nativeList(const saveMetadata& meta) {
  static const std::vector<std::string> none;
  auto it = meta.SavePaths.find(std::string(nativeOSKey));
  return it == meta.SavePaths.end() ? none : it->second;
}

// "{USERPROFILE}" and "HOME" name one root.
std::string normalToken(std::string_view tok) {
  while (!tok.empty() && (tok.front() == '{' || tok.front() == '}')) tok.remove_prefix(1);
  while (!tok.empty() && (tok.back() == '{' || tok.back() == '}')) tok.remove_suffix(1);
  std::string out;
  constexpr std::string_view from = "USERPROFILE";
  for (size_t i = 0; i < tok.size();) {
    // Replaces each occurrence, not just a whole token: "USERPROFILE/x" becomes "HOME/x".
    if (tok.substr(i).starts_with(from)) {
      out += "HOME";
      i += from.size();
    } else {
      out += tok[i++];
    }
  }
  return out;
}

}  // namespace

// LocalFP is set even when localFP is "", so hasBaseline() holds for every state built here.
syncState baseline(const saveMetadata& meta, std::string_view serverSHA, std::string_view localFP,
                   std::vector<std::string> skippedRoots) {
  syncState st;
  st.ServerSHA256 = std::string(serverSHA);
  st.LocalFP = std::string(localFP);
  st.SkippedRoots = std::move(skippedRoots);
  st.DeclHash = syncedDeclHash(meta);
  return st;
}

std::string syncedDeclHash(const saveMetadata& meta) {
  std::vector<std::string> paths = nativeList(meta);
  if (nativeOSKey == "linux" && declarationsPair(meta.SavePaths)) {
    // The names stored come from the windows list too. An empty item never
    // is a valid path, so no single list hashes like the pair.
    const std::vector<std::string>& windows = meta.SavePaths.at("windows");
    // Native ["a"] and windows ["b"] are hashed as ["a","","b"].
    paths.emplace_back();
    paths.insert(paths.end(), windows.begin(), windows.end());
  }
  return declHash(paths);
}

std::string declHash(const std::vector<std::string>& paths) {
  // Fixed forever: every machine must hash a declaration alike.
  constexpr JsonStringStyle style{.badUTF8 = JsonStringStyle::BadUTF8::replace,
                                  .escapeLineSeparators = false,
                                  .escapeHTML = false};
  // Spacing and order are settled here: {"a", "b"} gives ["a","b"] and an empty list gives [].
  // Swapping two paths changes the hash.
  std::string text = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) text += ',';
    appendJSONStringWith(text, paths[i], style);
  }
  text += ']';
  return hexDigest(sha256(text));
}

std::vector<std::string> staleSkipped(const syncState& st, const std::vector<savePattern>& patterns) {
  std::set<std::string> unreachable;
  for (const savePattern& p : patterns) {
    // One pattern without a root is enough to count its token as unreachable, even if another
    // pattern with that token has one.
    if (!p.root) unreachable.insert(normalToken(p.tok));
  }
  std::vector<std::string> out;
  for (const std::string& r : st.SkippedRoots) {
    // Compared in normal form but returned as stored, since staleReason shows these names in its
    // message.
    if (!unreachable.contains(normalToken(r))) out.push_back(r);
  }
  return out;
}

std::string staleReason(const syncState& st, const std::vector<savePattern>& patterns, const saveMetadata& meta) {
  if (!st.hasBaseline()) return {};
  if (std::vector<std::string> skipped = staleSkipped(st, patterns); !skipped.empty()) {
    std::string list;
    for (size_t i = 0; i < skipped.size(); ++i) {
      if (i) list += ", ";
      list += skipped[i];
    }
    return "the last pull here skipped the cloud save's files under " + list +
           ", so the local saves don't cover the cloud save";
  }
  // A state moved from a flat file carries only the cloud sha, so it ends up here with an empty
  // hash and counts as changed until a new baseline is written.
  if (st.DeclHash.empty() || st.DeclHash != syncedDeclHash(meta)) {
    return "the save paths changed since the last sync here (or that sync didn't record them), so the local "
           "saves may not cover the cloud save";
  }
  return {};
}

}  // namespace kiv
