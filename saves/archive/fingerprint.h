// The content fingerprint of a set of save files, and the hashing of local
// save files. Two sets of save files are the same exactly when their
// fingerprints are equal; the restore side computes it over an archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "saves/archive/stream.h"

namespace kiv {

inline const Error errNotRegularFile = newError("not a regular file");

// One (archive name, content hash) pair.
using namedHash = std::pair<std::string, std::string>;

// SHA-256 over the pairs sorted by name, then hash; of several pairs with one
// name only the first counts. Each pair feeds name, NUL, hash, newline.
// The empty text for no pairs.
std::string contentFP(std::vector<namedHash> pairs);

// The lowercase hexadecimal SHA-256 of the bytes.
std::string sha256Bytes(std::string_view bytes);

struct openedSaveFile {
  platform::File file;
  platform::FileInfo info;
};
// Opens a plain regular file for reading; links, folders, devices and pipes
// are refused with errNotRegularFile.
Result<openedSaveFile> openSaveFile(std::string_view path);

struct hashedFile {
  std::string sha;  // lowercase hexadecimal
  int64_t bytes = 0;
};
// Hashes a save file of at most `limit` bytes, also passing its content to
// `extra` when given. Errors: "too large (%d bytes; the limit is %d)",
// "grew past %d bytes while being read", and the file's own errors.
Result<hashedFile> hashSaveFile(std::string_view path, int64_t limit, ByteWriter* extra = nullptr);

}  // namespace kiv
