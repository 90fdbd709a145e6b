// The server's description of an app's cloud save ("saves/metadata").
#pragma once

#include <cstdint>
#include <string>

#include "saves/locations/declarations.h"

namespace kiv {

struct saveMetadata {
  bool Exists = false;        // "exists": a cloud save exists
  std::string SHA256;         // "sha256": of the cloud save archive
  int64_t SizeBytes = 0;      // "size_bytes"
  std::string UpdatedAt;      // "updated_at", as the server writes it
  savePathDecls SavePaths;    // the decoded "save_paths"
  std::string RawPaths;       // "save_paths" as received (JSON text; empty when absent)

  // The cloud sha256 the sync logic compares: SHA256 when Exists, else "".
  std::string cloudSHA() const { return Exists ? SHA256 : std::string(); }
  // Whether the declaration has the key osKey (even with an empty list).
  bool declares(std::string_view osKey) const { return SavePaths.contains(std::string(osKey)); }
};

}  // namespace kiv
