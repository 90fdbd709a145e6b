// The bounded walk that finds the local files one save pattern covers. It
// starts at the pattern's base folder, enters only folders that can still
// hold covered files, takes only plain regular files, never follows links
// or junctions below the root, never looks into reserved folders, and stops
// with an error rather than give a partial or surprising set: too many
// entries to look through, a covered name that isn't UTF-8, or an ambiguous
// on-disk spelling of a declared folder (Windows).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "saves/locations/context.h"
#include "saves/locations/pattern.h"
#include "saves/locations/reserved.h"

namespace kiv {

inline constexpr size_t maxWalkEntries = 50000;    // entries read from disk, per pattern and run
inline constexpr size_t listingBatchSize = 1024;   // entries per directory read

// "ambiguous spelling": a declared folder matches several entries under
// case folding and none is spelled exactly as declared.
inline const Error errAmbiguousSpelling = newError("ambiguous spelling");

// An exhausted budget. Its text is prepared in advance; it is passed up
// unwrapped so that callers can tell it from file errors.
struct budgetError : ErrorInfo {
  std::string msg;
  explicit budgetError(std::string msg) : msg(std::move(msg)) {}
  std::string message() const override { return msg; }
};

// Told how many entries were just read from disk; may return a budgetError.
using chargeFunc = std::function<Error(size_t entries)>;

// One uncached listing, sorted by name in byte order. Entries are charged
// per batch of listingBatchSize; a charge failure ends the listing.
[[nodiscard]] Result<std::vector<platform::DirEntry>> readDirBounded(std::string_view folder,
                                                                      const chargeFunc& charge);

// Folder listings of one run (or one scan), shared by all its patterns:
// each folder is read from disk at most once, and a cached listing costs
// nothing.
class dirCache {
 public:
  explicit dirCache(std::vector<std::string> reserved)
      : reserved_(std::move(reserved)), reservedIndex_(reserved_) {}

  const std::vector<std::string>& reserved() const { return reserved_; }
  // inReserved(path, reserved()), prepared once for the whole run.
  bool isReserved(std::string_view path) const { return reservedIndex_.contains(path); }

  // The entries of folder. A reserved folder fails with "<folder> is kiv's
  // own folder: ..." wrapping a "does not exist" error, so that callers
  // skip it like a missing one. A failed read is not cached. The result
  // stays valid as long as the cache.
  [[nodiscard]] Result<const std::vector<platform::DirEntry>*> entries(std::string_view folder,
                                                                        const chargeFunc& charge);
  // The names of entries(folder, charge), in the same order.
  [[nodiscard]] Result<std::vector<std::string>> names(std::string_view folder, const chargeFunc& charge);

 private:
  std::vector<std::string> reserved_;
  reservedIndex reservedIndex_;
  std::unordered_map<std::string, std::vector<platform::DirEntry>> listings_;
};

using namesFunc = std::function<Result<std::vector<std::string>>(std::string_view folder)>;

// The on-disk spelling of literal folder parts below folder (Windows): each
// part takes the spelling of the one entry that equals it under ASCII
// folding, or the exact one among several; parts past a missing folder are
// kept as written. Several candidates and none exact fail with "<folder
// joined with part> is ambiguous here: <candidates joined with ", ">:
// ambiguous spelling" (errAmbiguousSpelling).
[[nodiscard]] Result<std::vector<std::string>> onDiskSpelling(std::string_view folder,
                                                               const std::vector<std::string>& parts,
                                                               const namesFunc& names);

// Receives each covered file: the logical path (spelled from the root's
// path as the context gives it; archive names come from it) and the real
// path (through the resolved root, the one to open). An error stops the
// walk and is returned unchanged.
using visitFunc = std::function<Error(std::string_view logical, std::string_view real)>;

// Receives the listing of each folder the walk looks into (for a literal
// pattern, the folder of its file); an error stops the walk and is
// returned unchanged.
using folderFunc = std::function<Error(std::string_view folder, const std::vector<platform::DirEntry>& entries)>;

// Walks one pattern. A pattern without a root, a missing base folder or
// file, and a reserved base produce nothing. Errors: the budget error
// ("save path <src>: more than 50000 entries to look through; nothing was
// synced") unwrapped, "save path <src>: <path> is not a UTF-8 name; nothing
// was synced" for a covered name, visitor errors unchanged, and file
// errors as "save path <src>: <cause>".
[[nodiscard]] Error walk(const saveContext& ctx, const savePattern& pat, dirCache& cache, const visitFunc& visit,
                         const folderFunc& folders = {});

}  // namespace kiv
