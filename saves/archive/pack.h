// Fingerprinting local save files and packing them into the archive that
// is uploaded: a gzip-compressed GNU tar stream, one member per file, with a
// layout that depends only on the names and contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "saves/archive/cap_writer.h"
#include "saves/locations/collect.h"

namespace kiv {

inline constexpr int64_t maxLocalFileBytes = 268435456;
inline constexpr int64_t maxLocalTotalBytes = 1073741824;
inline constexpr size_t maxUploadFiles = 10000;
inline constexpr size_t maxUploadRecords = 20000;
inline constexpr size_t maxUploadNameBytes = 4194304;
inline constexpr int64_t maxUploadFileBytes = 268435456;
inline constexpr int64_t maxUploadTotalBytes = 536870912;
inline constexpr int64_t maxCompressedBytes = 67108864;

struct localScan {
  std::string fp;  // content fingerprint
  size_t count = 0;
  std::vector<saveFile> files;
};
// Hashes every file (at most maxLocalFileBytes each, maxLocalTotalBytes in
// all) and fingerprints them by archive name. Errors: "more than 20000 save
// files", "read save file %s: %w", "save files exceed %d bytes in total".
[[nodiscard]] Result<localScan> scanLocal(std::vector<saveFile> files);

// Refuses names that Windows can't restore: bad parts, names equal but for
// case, and a file that Windows would see as a folder of another. Run
// before packing when the context is Windows.
[[nodiscard]] Error windowsUploadNames(const std::vector<saveFile>& files);

struct packedSave {
  std::vector<uint8_t> archive;  // empty when there were no files
  std::string sha;               // of the archive bytes
  std::string fp;                // content fingerprint of the members
  size_t count = 0;
};
// Packs the files in order (sorted by name). Names and counts are checked
// before any file is opened; every file is opened and read once, hashed and
// compressed from the same bytes. No partial archive is ever returned. The
// archive's bytes depend on the files alone, not on the threads used.
[[nodiscard]] Result<packedSave> packSaves(const std::vector<saveFile>& files);

// packSaves with another allowance for the compressed bytes (the benchmark
// packs more than the server would take) and a number of threads (0: as
// many as the process may use).
[[nodiscard]] Result<packedSave> packSavesWithin(const std::vector<saveFile>& files, int64_t allowance,
                                                 int threads = 0);

}  // namespace kiv
