// The reader of downloaded save archives. Archives come over the network,
// so everything here treats them as hostile: the decompressed stream is
// capped, sizes can't be overridden, checksums are checked, extension
// records are bounded in size and count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "saves/archive/stream.h"

namespace kiv {

inline constexpr int64_t maxArchiveHeaders = 20000;
inline constexpr int64_t maxExtRecordBytes = 65536;
inline constexpr int64_t maxExpandedBytes = 1073741824;
inline constexpr int64_t expandBudget =
    maxArchiveHeaders * (maxExtRecordBytes / 16 + 1024) + maxExpandedBytes;

inline const Error errArchiveExpands = newError("save archive expands beyond its limit");
// The end of the archive, as next() and nextMember() report it.
inline const Error errArchiveEnd = newError("end of save archive");

// Passes at most `left` bytes of `r`; one byte more is errArchiveExpands.
class budgetReader final : public ByteReader {
 public:
  budgetReader(ByteReader& r, int64_t left) : r_(r), budget_(left), left_(left) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  // The bytes read through it so far.
  int64_t taken() const { return budget_ - left_; }

 private:
  ByteReader& r_;
  const int64_t budget_;
  int64_t left_;
};

// Normalises a failure while reading the archive: errArchiveExpands stays
// itself, anything else becomes "read save archive: %w" (a stream that ended
// early reads as "unexpected EOF").
Error readErr(const Error& e);

// The header checksum, accepted when computed over unsigned or signed bytes.
Error checkSum(const uint8_t block[512]);
// A numeric header field: octal text, or the base-256 form.
Result<int64_t> tarNumber(std::string_view field);
// What a PAX extension record set says about the member that follows.
struct paxInfo {
  std::optional<std::string> path;  // "path"
  // Any "GNU.sparse." key: the member's data is a sparse file's data
  // without its holes (and, in the 1.0 form, the map of them).
  bool sparse = false;
  std::optional<std::string> sparseName;  // "GNU.sparse.name": the file's real name
};
// The records of a PAX extension record set; a "size" key or a malformed
// record is an error.
Result<paxInfo> paxRecords(std::string_view records);
// Its "path", or nullopt.
Result<std::optional<std::string>> paxPath(std::string_view records);

struct rawHeader {
  char type = 0;
  std::string name;
  int64_t size = 0;
  // A sparse file (type 'S', GNU.sparse PAX records, or a name in a
  // "GNUSparseFile.N" folder): its data is not the file's bytes, so it is
  // never restored as a file.
  bool sparse = false;
  // The sparse map blocks that followed an old GNU sparse header; they
  // count as headers.
  int64_t extraBlocks = 0;
};

class rawTar {
 public:
  explicit rawTar(ByteReader& stream) : r_(stream) {}

  // The next header, or errArchiveEnd.
  Result<rawHeader> next();
  // Exactly n data bytes of the current member, into memory.
  Result<std::string> readBody(int64_t n);
  // Exactly n data bytes of the current member, to w (DiscardWriter skips).
  Error copyBody(ByteWriter& w, int64_t n);

 private:
  ByteReader& r_;
  int64_t pad_ = 0;
  bool done_ = false;
};

// The member loop: folds "L", "x", "g" and "K" records into the member that
// follows (a sparse file takes its real name, where the records give it)
// and counts every header. The caller must consume each member's
// data (readBody or copyBody) before asking for the next one.
class memberReader {
 public:
  explicit memberReader(rawTar& tar) : tar_(tar) {}
  // The next member, or errArchiveEnd.
  Result<rawHeader> next();

 private:
  rawTar& tar_;
  int64_t headers_ = 0;
};

}  // namespace kiv
