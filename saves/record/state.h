// The sync state store: for every app synced with one server and account,
// what the last successful sync looked like, so that status, push and pull
// can tell a local change from a cloud change.
//
// State files live under saveStateRoot(): the folder stateDirIn(root,
// server, account) holds slug (as typed) + ".json", written with two-space
// indentation and no trailing line break. Older layouts (per user name, and
// one flat file per slug) are read and moved to the current file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "saves/locations/pattern.h"
#include "saves/record/metadata.h"

namespace kiv {

// An archive put into storage whose registration has not succeeded yet.
struct pendingUpload {
  std::string S3Key;   // "s3_key": the storage key the server handed out
  std::string SHA256;  // "sha256": of the uploaded archive
  int64_t Size = 0;    // "size_bytes"
  Time IssuedAt;       // "issued_at": taken just before the presign request
  friend bool operator==(const pendingUpload&, const pendingUpload&) = default;
};

struct syncState {
  std::string ServerSHA256;                   // "server_sha256"; "" when there is none
  std::optional<std::string> LocalFP;         // "local_fp"; absent differs from "" (no files)
  std::optional<pendingUpload> PendingUpload; // "pending_upload"
  std::vector<std::string> SkippedRoots;      // "skipped_roots", e.g. "{INSTALL_DIR}"
  std::string DeclHash;                       // "decl_hash"
  std::string legacyIncomplete;               // read from "incomplete" of older files; never written

  bool hasBaseline() const { return !ServerSHA256.empty() || LocalFP.has_value(); }
  friend bool operator==(const syncState&, const syncState&) = default;
};

// The state file's text: two-space indentation, keys in the order above,
// "local_fp" as null when absent, optional keys left out when empty, no
// trailing line break.
std::string encodeSyncState(const syncState& st);
// Decodes a state file's text (lenient: unknown keys ignored; "base_sha256"
// stands in for an absent or null "server_sha256"; "incomplete" is read
// into legacyIncomplete). Errors: the JSON decoder's.
[[nodiscard]] Result<syncState> decodeSyncState(std::string_view text);

// root joined with the first 32 lower-case hex digits of
// sha256(server + "\n" + account).
std::string stateDirIn(std::string_view root, std::string_view server, std::string_view account);

struct stateSourcePaths {
  std::string current;              // stateDirIn(root, server, accountID)/slug.json
  std::vector<std::string> legacy;  // per user name: normalised server, then legacyServer
  std::string flat;                 // root/slug.json
};
// server is the normalised server. The legacy per-user paths are listed
// only when userName is not empty and differs from accountID: with server,
// then with legacyServer of the API base in use; without repeats and
// without the current path.
stateSourcePaths stateSources(std::string_view root, std::string_view server, std::string_view accountID,
                              std::string_view userName, std::string_view slug);

struct parsedState {
  syncState state;
  bool found = false;
};
// A missing or empty file: found false, no error. Another read failure: the
// error. Otherwise found, with the decoder's error if it fails.
[[nodiscard]] Result<parsedState> parseStateFile(std::string_view path);

// Reads without changing anything: the current file, else the first legacy
// per-user file found, else the flat file's ServerSHA256 alone, else empty.
[[nodiscard]] Result<syncState> readSyncStateIn(std::string_view root, std::string_view server,
                                                std::string_view accountID, std::string_view userName,
                                                std::string_view slug);

// Called with the sha256 of a restore that a legacy state marks unfinished.
using incompleteHandler = std::function<Error(std::string_view cloudSHA)>;
// Reads and moves legacy layouts to the current file; see state.cc.
// Without onIncomplete a legacy incomplete marker fails with "a legacy sync
// state marks an incomplete restore".
[[nodiscard]] Result<syncState> migrateSyncStateIn(std::string_view root, std::string_view server,
                                                   std::string_view accountID, std::string_view userName,
                                                   const incompleteHandler& onIncomplete, std::string_view slug);

// Creates the state folder (0700, durable) and writes the file atomically.
[[nodiscard]] Error writeSyncStateIn(std::string_view root, std::string_view server, std::string_view accountID,
                                     std::string_view slug, const syncState& st);
// The same under saveStateRoot().
[[nodiscard]] Error writeSyncState(std::string_view server, std::string_view accountID, std::string_view slug,
                                   const syncState& st);

// The state after a successful sync: serverSHA, localFP (present), no
// pending upload, skippedRoots, and syncedDeclHash(meta).
syncState baseline(const saveMetadata& meta, std::string_view serverSHA, std::string_view localFP,
                   std::vector<std::string> skippedRoots);

// The lower-case hex sha256 of the list written as a JSON array of strings
// without blanks ("[]" for an empty list); bytes that are not UTF-8 count
// as U+FFFD.
std::string declHash(const std::vector<std::string>& paths);
// declHash of the declaration this client syncs by: meta's native-OS list,
// followed (after an empty item) by the windows list when a Linux client's
// lists pair, since the names it stores come from that list as well.
std::string syncedDeclHash(const saveMetadata& meta);

// The skipped roots of st that this machine can reach now (or that are no
// longer declared): the baseline doesn't cover the cloud save there.
std::vector<std::string> staleSkipped(const syncState& st, const std::vector<savePattern>& patterns);
// Why the baseline no longer covers the cloud save, or "" when it does.
std::string staleReason(const syncState& st, const std::vector<savePattern>& patterns, const saveMetadata& meta);

}  // namespace kiv
